#pragma once

#include <string>
#include <string_view>

// Character sets of fetched XML and JSON documents.
namespace feeds {

// The label of a document's character set, by the precedence of RFC 7303: a byte order
// mark, then the charset parameter of the HTTP Content-Type, then the encoding of the XML
// declaration; empty when none names one.
std::string declaredCharset(std::string_view body, std::string_view contentType);

// The document as UTF-8: converted from its declared character set with iconv, the byte
// order mark dropped. An unknown label is read as UTF-8, and bytes that are not valid in
// the character set become U+FFFD, so this never fails.
std::string toUTF8(std::string_view body, std::string_view contentType);

// s with every byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD.
std::string validUTF8(std::string_view s);

}  // namespace feeds
