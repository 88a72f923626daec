#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace crawl {

// The wait a Retry-After value asks for: delta-seconds ("120") or an HTTP date
// ("Wed, 21 Oct 2026 07:28:00 GMT", a past date being no wait); nullopt when it is neither.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace crawl
