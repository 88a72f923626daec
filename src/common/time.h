#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// A point in time (microsecond precision, which is what PostgreSQL keeps) together with
// the UTC offset it is shown in. The default value is the zero time, year 1 January 1
// 00:00:00 UTC, which the service uses as "no time" and as a crawl-state sentinel.
struct Time {
  static constexpr Micros kZeroInstant{std::chrono::seconds{-62135596800}};

  Micros instant{kZeroInstant};
  int32_t offset = 0;  // seconds east of UTC

  static Time Now();                   // current time, shown in the local zone
  static Time Local(Micros instant);   // shown in the local zone
  static Time Utc(Micros instant);
  static Time FromUnix(int64_t seconds, int64_t micros = 0);  // shown in the local zone
  static Time FromCivil(int year, unsigned month, unsigned day, int hour, int minute, int second,
                        int64_t micros, int32_t offsetSeconds);  // wall clock in the given offset

  bool IsZero() const { return instant == kZeroInstant; }
  int64_t UnixSeconds() const;
  Time InUtc() const { return Utc(instant); }
  Time InLocal() const { return Local(instant); }
  Time Add(std::chrono::microseconds d) const { return Time{instant + d, offset}; }

  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.instant <=> b.instant; }
};

// Offset of the local zone (TZ) at an instant, in seconds east of UTC.
int32_t LocalOffset(Micros instant);

// RFC 3339 with fractional seconds only where non-zero, trailing zeros dropped
// ("2006-01-02T15:04:05.5+01:00", "...Z" at offset 0).
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 without fractional seconds.
std::string FormatRFC3339(const Time& t);
// strftime-style layout applied to the wall clock of t (supports %Y %m %d %H %M %S %%).
std::string FormatWallClock(const Time& t, std::string_view layout);
// Go's compact duration text: "21h37m0s", "1m30s", "45s", "0s", "1.5s".
std::string FormatDuration(std::chrono::microseconds d);

// Database text forms. Zoned columns (timestamp with time zone) take an absolute instant;
// zone-less columns hold a wall clock, written from the time's own offset and read back
// as that wall clock in UTC.
std::string ToPgTimestamptz(const Time& t);
std::optional<Time> ParsePgTimestamptz(std::string_view text);  // shown in the local zone
std::string ToPgWallClock(const Time& t);
std::optional<Time> ParsePgWallClock(std::string_view text);

}  // namespace common
