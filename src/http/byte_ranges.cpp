/*
 * Turns a Range header into start and length pairs checked against the content size, and formats
 * such a pair for the reply. ParseRanges walks the comma-separated parts once. One malformed part
 * fails the whole header, while a part starting past the content is only skipped.
 */
#include "http/byte_ranges.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/text.h"

namespace web {

namespace {

// A non-negative decimal number that makes up the whole text.
std::optional<int64_t> number(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first non-digit and accepts a minus sign, so both the end position and
  // the sign are checked. Overflow is refused too.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

// Both positions are inclusive, hence the -1: start 0 and length 500 give "0-499". The length must
// be at least 1.
std::string ByteRange::contentRange(int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

std::expected<std::vector<ByteRange>, RangeFailure> ParseRanges(std::string_view header, int64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::unexpected(RangeFailure::Invalid);
  bool noOverlap = false;
  std::string_view rest = header.substr(kUnit.size());
  for (size_t from = 0; from <= rest.size();) {
    // Without a further comma this is rest.size(), so `from` becomes one more than that and the
    // loop ends.
    size_t comma = std::min(rest.find(',', from), rest.size());
    std::string_view spec = common::TrimBlanks(rest.substr(from, comma - from));
    from = comma + 1;
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::unexpected(RangeFailure::Invalid);
    std::string_view first = common::TrimBlanks(spec.substr(0, dash));
    std::string_view last = common::TrimBlanks(spec.substr(dash + 1));
    ByteRange range;
    if (first.empty()) {
      auto suffix = number(last);
      if (!suffix) return std::unexpected(RangeFailure::Invalid);
      // The last 500 of 1234 bytes start at 734; a suffix of 5000 is cut to 1234 and starts at 0.
      range.start = size - std::min(*suffix, size);
      range.length = size - range.start;
      ranges.push_back(range);
      continue;
    }
    auto start = number(first);
    if (!start) return std::unexpected(RangeFailure::Invalid);
    if (*start >= size) {
      noOverlap = true;
      continue;
    }
    range.start = *start;
    if (last.empty()) {
      range.length = size - range.start;
    } else {
      auto end = number(last);
      if (!end || *end < *start) return std::unexpected(RangeFailure::Invalid);
      // With size 1000, "900-2000" gives 999 - 900 + 1 = 100 bytes. Capping the end before adding
      // 1 also keeps a huge end from overflowing.
      range.length = std::min(*end, size - 1) - range.start + 1;
    }
    ranges.push_back(range);
  }
  // One usable range is enough for success.
  if (noOverlap && ranges.empty()) return std::unexpected(RangeFailure::NoOverlap);
  return ranges;
}

}  // namespace web
