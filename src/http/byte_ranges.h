#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// One range of bytes of a served file.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  // The Content-Range value of this range within content of `size` bytes: "bytes 0-499/1234".
  std::string contentRange(int64_t size) const;
};

enum class RangeFailure {
  Invalid,    // not a byte-range set: answered with 416 "invalid range"
  NoOverlap,  // every range begins behind the content: 416 with "Content-Range: bytes */size"
};

// The ranges of a Range header value for content of `size` bytes, in the order asked:
// "bytes=0-499", "bytes=500-" (to the end), "bytes=-500" (the last 500 bytes), several
// separated by commas. An end past the content is cut to it; a range that begins behind
// the content is dropped. An empty value asks for no range.
std::expected<std::vector<ByteRange>, RangeFailure> ParseRanges(std::string_view header, int64_t size);

}  // namespace web
