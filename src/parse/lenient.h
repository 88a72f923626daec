#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "parse/charset.h"
#include "parse/xml_reader.h"

namespace feeds {

// A strict decoding of the body as it came; when that fails, a lenient one of the body
// converted to UTF-8. The error is the lenient reading's.
template <class Decode>
auto decodeLeniently(std::string_view body, std::string_view contentType, Decode decode) -> decltype(decode(body, xml::Reading::Strict)) {
  if (auto strict = decode(body, xml::Reading::Strict)) return strict;
  std::string text = toUTF8(body, contentType);
  return decode(text, xml::Reading::Lenient);
}

}  // namespace feeds
