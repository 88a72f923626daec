/*
 * Parses the value in two attempts, plain digits first and an HTTP date second, and gives whole
 * seconds counted from the caller's `now`.
 */
#include "crawl/polite/retry_after.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>

#include "common/text.h"

namespace crawl {

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = common::TrimBlanks(value);
  if (value.empty()) return std::nullopt;
  // Digits only, so a signed value such as "-5" falls through to the date parser and ends as
  // nullopt.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    long long seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Too many digits for a number: far beyond any cap.
    if (ec == std::errc::result_out_of_range) return std::chrono::seconds(std::chrono::hours(24 * 365));
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  // Rounded up so the wait never ends early: 1.2 s ahead gives 2 s.
  return std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(at - now));
}

}  // namespace crawl
