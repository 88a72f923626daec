#pragma once

#include <string>
#include <string_view>

// Links as the network and HTTP take them: URIs of ASCII only.
namespace publish {

// The link as a valid URI that names the same page: a non-ASCII host in its IDNA (punycode)
// form, and spaces, non-ASCII bytes, controls and the characters a URI never holds
// ("<>\"\\^`{|}", a second "#", a "%" that starts no escape) percent-encoded everywhere
// else. Anything already valid is unchanged; a host IDNA refuses is percent-encoded.
std::string WebURI(std::string_view link);

}  // namespace publish
