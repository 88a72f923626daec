#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "parse/parser.h"
#include "parse/trim.h"

// Dates are read the way Go's time.Parse reads its layouts, which is what the layouts below
// are written in: a space in the layout takes one or more spaces, "15" takes a one- or
// two-digit hour, month and weekday names ignore case, a fractional second may follow the
// seconds, and the whole text must be consumed.
namespace feeds {

namespace {

enum class Std { None, WeekDay, Month, ZeroMonth, ZeroDay, Day, LongYear, Year, Hour, ZeroMinute, ZeroSecond, NumTZ,
                 NumColonTZ, ISO8601ColonTZ, TZ };

struct Chunk {
  std::string_view text;
  Std std;
};

// The layout elements in use; where one begins like another, the longer comes first.
constexpr Chunk kChunks[] = {
    {"2006", Std::LongYear},     {"Z07:00", Std::ISO8601ColonTZ}, {"-07:00", Std::NumColonTZ}, {"-0700", Std::NumTZ},
    {"Mon", Std::WeekDay},       {"Jan", Std::Month},             {"MST", Std::TZ},            {"01", Std::ZeroMonth},
    {"02", Std::ZeroDay},        {"04", Std::ZeroMinute},         {"05", Std::ZeroSecond},     {"06", Std::Year},
    {"15", Std::Hour},           {"2", Std::Day},
};

constexpr std::string_view kRSSLayouts[] = {
    "Mon, 02 Jan 2006 15:04:05 -0700",  // RFC 1123 with numeric zone
    "Mon, 02 Jan 2006 15:04:05 MST",    // RFC 1123
    "02 Jan 06 15:04 -0700",            // RFC 822 with numeric zone
    "02 Jan 06 15:04 MST",              // RFC 822
    "2006-01-02T15:04:05Z07:00",        // RFC 3339
    "Mon, 2 Jan 2006 15:04:05 -0700",   // one- or two-digit day
    "2006-01-02T15:04:05-07:00",
    "2006-01-02 15:04:05",  // no zone: UTC
    // Looser forms, after the eight so that none of those reads a text differently.
    "Mon, 2 Jan 2006 15:04:05 MST",  // one-digit day with a zone name
    "Mon, 2 Jan 06 15:04:05 -0700",  // two-digit year
    "Mon, 2 Jan 06 15:04:05 MST",
    "Mon, 2 Jan 2006 15:04 -0700",  // no seconds
    "Mon, 2 Jan 2006 15:04 MST",
    "Mon, 2 Jan 2006 15:04:05 Z",  // a bare Z for UTC
    "2 Jan 2006 15:04:05 -0700",   // no weekday
    "2 Jan 2006 15:04:05 MST",
    "2006-01-02T15:04Z07:00",    // RFC 3339 without seconds
    "2006-01-02T15:04:05",       // RFC 3339 without a zone: UTC
    "2006-01-02",                // a date alone: midnight UTC
};
constexpr std::string_view kRFC3339 = kRSSLayouts[4];

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits; exactly two when fixed.
bool number2(std::string_view& s, bool fixed, int& out) {
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool sameLetterIgnoringCase(char a, char b) {
  if (a == b) return true;
  a = char(a | 0x20);
  return a == char(b | 0x20) && a >= 'a' && a <= 'z';
}

// Index of the name the text starts with, ASCII case ignored, or -1.
template <size_t N>
int lookup(const std::string_view (&names)[N], std::string_view& s) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view name = names[i];
    if (s.size() < name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = sameLetterIgnoringCase(s[k], name[k]);
    if (same) {
      s.remove_prefix(name.size());
      return int(i);
    }
  }
  return -1;
}

// The layout's literal text: a space takes a run of one or more spaces (or the end).
bool skipLiteral(std::string_view& value, std::string_view literal) {
  while (!literal.empty()) {
    if (literal[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      while (!literal.empty() && literal[0] == ' ') literal.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != literal[0]) return false;
    literal.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Length of a signed hour offset ("+3", "-05") of at most 23 hours, or 0.
size_t signedOffsetLength(std::string_view s, int* hours = nullptr) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return 0;
  size_t n = 1;
  int value = 0;
  for (; isDigit(s, n); ++n)
    if (value <= 23) value = value * 10 + (s[n] - '0');
  if (n == 1 || value > 23) return 0;
  if (hours != nullptr) *hours = s[0] == '-' ? -value : value;
  return n;
}

// Length of a zone abbreviation at the start of s, or 0: three capitals; four or five that
// end in T (or WITA); ChST and MeST; GMT with an optional hour offset; or a bare +hh offset.
size_t zoneAbbreviationLength(std::string_view s) {
  if (s.size() < 3) return 0;
  if (s.starts_with("ChST") || s.starts_with("MeST")) return 4;
  if (s.starts_with("GMT")) return 3 + signedOffsetLength(s.substr(3));
  if (s[0] == '+' || s[0] == '-') return signedOffsetLength(s);
  size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  if (upper == 3) return 3;
  if (upper == 4 && (s[3] == 'T' || s.starts_with("WITA"))) return 4;
  if (upper == 5 && s[4] == 'T') return 5;
  return 0;
}

// The offset the local time zone gives an abbreviation around a wall clock (seconds, read
// as UTC): preferably the zone of that name in effect then, else any of the zone's
// standard and daylight-saving names that year.
std::optional<int32_t> localZoneOffset(std::string_view name, int64_t wall) {
  std::optional<int32_t> named;
  constexpr int64_t kHalfYear = 182 * 86400;
  for (int64_t probe : {wall, wall - kHalfYear, wall + kHalfYear}) {
    struct tm local {};
    time_t at = time_t(probe);
    if (localtime_r(&at, &local) == nullptr || local.tm_zone == nullptr || name != local.tm_zone) continue;
    struct tm then {};
    time_t instant = time_t(wall - local.tm_gmtoff);
    if (localtime_r(&instant, &then) != nullptr && then.tm_zone != nullptr && name == then.tm_zone)
      return int32_t(then.tm_gmtoff);
    if (!named) named = int32_t(local.tm_gmtoff);
  }
  return named;
}

bool isLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The first layout element in layout: the literal text before it, the element, the rest.
Std nextChunk(std::string_view layout, std::string_view& prefix, std::string_view& rest) {
  for (size_t i = 0; i < layout.size(); ++i)
    for (const Chunk& c : kChunks)
      if (layout.substr(i).starts_with(c.text)) {
        prefix = layout.substr(0, i);
        rest = layout.substr(i + c.text.size());
        return c.std;
      }
  prefix = layout;
  rest = {};
  return Std::None;
}

// A numeric zone "±hhmm" or "±hh:mm" (hours up to 24, minutes up to 60).
bool numericZone(std::string_view& value, bool colon, int32_t& offset) {
  size_t len = colon ? 6 : 5;
  if (value.size() < len || (colon && value[3] != ':')) return false;
  int h, m;
  std::string_view hours = value.substr(1, 2), minutes = value.substr(colon ? 4 : 3, 2);
  if (!number2(hours, true, h) || !number2(minutes, true, m) || h > 24 || m > 60) return false;
  if (value[0] != '+' && value[0] != '-') return false;
  offset = (h * 60 + m) * 60 * (value[0] == '-' ? -1 : 1);
  value.remove_prefix(len);
  return true;
}

std::optional<common::Time> parseLayout(std::string_view layout, std::string_view value) {
  int year = 0, month = -1, day = -1, hour = 0, minute = 0, second = 0;
  int64_t micros = 0;
  bool utc = false;
  std::optional<int32_t> zoneOffset;
  std::string_view zoneName;

  for (;;) {
    std::string_view prefix, rest;
    Std std = nextChunk(layout, prefix, rest);
    if (!skipLiteral(value, prefix)) return std::nullopt;
    if (std == Std::None) break;
    layout = rest;
    switch (std) {
      case Std::WeekDay:
        if (lookup(kWeekdays, value) < 0) return std::nullopt;
        break;
      case Std::Month:
        month = lookup(kMonths, value) + 1;
        if (month == 0) return std::nullopt;
        break;
      case Std::ZeroMonth:
        if (!number2(value, true, month) || month < 1 || month > 12) return std::nullopt;
        break;
      case Std::ZeroDay:
      case Std::Day:
        if (!number2(value, std == Std::ZeroDay, day)) return std::nullopt;
        break;
      case Std::LongYear:
        if (value.size() < 4 || !digits(value.substr(0, 4), year)) return std::nullopt;
        value.remove_prefix(4);
        break;
      case Std::Year:
        if (value.size() < 2 || !digits(value.substr(0, 2), year)) return std::nullopt;
        year += year >= 69 ? 1900 : 2000;
        value.remove_prefix(2);
        break;
      case Std::Hour:
        if (!number2(value, false, hour) || hour >= 24) return std::nullopt;
        break;
      case Std::ZeroMinute:
        if (!number2(value, true, minute) || minute >= 60) return std::nullopt;
        break;
      case Std::ZeroSecond: {
        if (!number2(value, true, second) || second >= 60) return std::nullopt;
        // A fractional second the layout does not name; digits past the ninth are read and
        // dropped, and the time keeps microseconds.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value, 1)) {
          size_t n = 1;
          int64_t nanos = 0, scale = 100000000;
          for (; isDigit(value, n); ++n, scale /= 10)
            if (scale > 0) nanos += (value[n] - '0') * scale;
          micros = nanos / 1000;
          value.remove_prefix(n);
        }
        break;
      }
      case Std::ISO8601ColonTZ:
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        [[fallthrough]];
      case Std::NumColonTZ:
      case Std::NumTZ: {
        int32_t offset = 0;
        if (!numericZone(value, std != Std::NumTZ, offset)) return std::nullopt;
        zoneOffset = offset;
        break;
      }
      case Std::TZ: {
        if (value.starts_with("UTC")) {
          value.remove_prefix(3);
          utc = true;
          break;
        }
        size_t n = zoneAbbreviationLength(value);
        if (n == 0) return std::nullopt;
        zoneName = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case Std::None: break;
    }
  }
  if (!value.empty()) return std::nullopt;
  if (day < 1 || day > daysIn(month, year)) return std::nullopt;

  int32_t offset = 0;
  if (zoneOffset) {
    offset = *zoneOffset;
  } else if (!utc && !zoneName.empty()) {
    int64_t wall = common::Time::FromCivil(year, unsigned(month), unsigned(day), hour, minute, second, 0, 0).UnixSeconds();
    if (auto local = localZoneOffset(zoneName, wall))
      offset = *local;
    else if (int hours = 0; zoneName.starts_with("GMT") && signedOffsetLength(zoneName.substr(3), &hours) > 0)
      offset = hours * 3600;  // GMT+3 is three hours east
    // any other abbreviation counts as UTC
  }
  return common::Time::FromCivil(year, unsigned(month), unsigned(day), hour, minute, second, micros, offset);
}

}  // namespace

common::Result<common::Time> parseRSSDate(std::string_view text) {
  for (std::string_view layout : kRSSLayouts)
    if (auto t = parseLayout(layout, text)) return *t;
  return common::fail("unable to parse date: " + std::string(text));
}

common::Result<common::Time> parseRFC3339(std::string_view text) {
  if (auto t = parseLayout(kRFC3339, text)) return *t;
  return common::fail("unable to parse date as RFC 3339: " + std::string(text));
}

common::Result<common::Time> parseItemDate(std::string_view text, bool rfc3339First) {
  std::string_view trimmed = trimSpace(text);
  if (rfc3339First)
    if (auto t = parseRFC3339(trimmed)) return *t;
  return parseRSSDate(trimmed);
}

}  // namespace feeds
