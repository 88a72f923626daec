#pragma once

#include <string>
#include <string_view>

namespace web {

// The Content-Type of a served file: from its extension when that is a known one, else
// from the first bytes of its content (`head`, up to 512 bytes): a few binary signatures,
// HTML and XML, plain UTF-8 text, or "application/octet-stream".
std::string ContentTypeFor(std::string_view fileName, std::string_view head);

}  // namespace web
