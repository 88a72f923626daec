#pragma once

#include <string>
#include <string_view>

namespace support {

// The text as one gzip member, as a server sends a body with Content-Encoding: gzip.
std::string Gzipped(std::string_view text);

}  // namespace support
