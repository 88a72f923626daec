/*
 * Converts between instants in microseconds, civil fields and text. The formatters of a time first
 * split it with civilOf, which applies the time's own offset, and then print the fields. The two
 * parsers go the other way, through parseWall and instantOf, and give nullopt for text that does
 * not have the expected shape. No state is kept here, but LocalOffset and what is built on it
 * depend on the process's time zone.
 */
#include "common/time.h"

#include <ctime>

#include <fmt/format.h>

namespace common {

namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day;
  int hour, minute, second;
  int64_t micros;
};

// The offset is added first, so the fields are the wall clock at that offset. Flooring to days,
// not truncating, keeps the rest non-negative before 1970: one microsecond before the epoch at
// offset 0 becomes 1969-12-31 23:59:59.999999.
Civil civilOf(const Time& t) {
  Micros wall = t.instant + seconds{t.offset};
  auto day = floor<days>(wall);
  year_month_day ymd{day};
  auto rest = wall - day;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return Civil{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), int(h.count()), int(m.count()),
               int(s.count()), rest.count()};
}

std::string zoneText(int32_t offset, bool zulu, bool colon) {
  if (offset == 0 && zulu) return "Z";
  char sign = offset < 0 ? '-' : '+';
  // Dividing the absolute value keeps the sign out of the minutes: -5400 gives 5400, so 1 and 30,
  // printed as "-01:30". Odd seconds of the offset are dropped.
  int32_t a = offset < 0 ? -offset : offset;
  if (colon) return fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
  return fmt::format("{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
}

// Padding comes before trimming, so 500 becomes ".000500" and then ".0005". Zero has to leave
// early, or the trimming would leave a bare point.
std::string fraction(int64_t micros) {
  if (micros == 0) return "";
  std::string digits = fmt::format(".{:06}", micros);
  while (digits.back() == '0') digits.pop_back();
  return digits;
}

// Reads exactly n digits at pos.
bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" followed by whatever the caller parses; pos ends after it.
bool parseWall(std::string_view s, size_t& pos, Civil& c) {
  int y, mo, d, h, mi, se;
  // The size test stands before s[4], so the fixed indexes up to 18 are in range; the first
  // digitsAt checks its own bounds.
  if (!digitsAt(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digitsAt(s, 11, 2, h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, se))
    return false;
  pos = 19;
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // The first digit counts 100000 microseconds, so ".5" gives 500000. After six digits the scale
    // is 0, and further digits are consumed but add nothing.
    int64_t scale = 100000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      micros += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  c = Civil{y, unsigned(mo), unsigned(d), h, mi, se, micros};
  return true;
}

Micros instantOf(const Civil& c, int32_t offset) {
  sys_days day{year{c.year} / month{c.month} / std::chrono::day{c.day}};
  return Micros{day} + hours{c.hour} + minutes{c.minute} + seconds{c.second} + microseconds{c.micros} -
         seconds{offset};
}

}  // namespace

int32_t LocalOffset(Micros instant) {
  // Flooring picks the second that contains the instant, also before 1970, where truncation would
  // give the following one.
  time_t secs = time_t(floor<seconds>(instant).time_since_epoch().count());
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return int32_t(local.tm_gmtoff);
}

Time Time::Now() { return Local(time_point_cast<microseconds>(system_clock::now())); }
// The offset is looked up for this instant, not for today, so summer and winter times each get
// their own.
Time Time::Local(Micros instant) { return Time{instant, LocalOffset(instant)}; }
Time Time::Utc(Micros instant) { return Time{instant, 0}; }
Time Time::FromUnix(int64_t secs, int64_t micros) { return Local(Micros{seconds{secs} + microseconds{micros}}); }

Time Time::FromCivil(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t micros, int32_t offsetSeconds) {
  return Time{instantOf(Civil{y, mo, d, h, mi, s, micros}, offsetSeconds), offsetSeconds};
}

int64_t Time::UnixSeconds() const { return floor<seconds>(instant).time_since_epoch().count(); }

std::string FormatRFC3339Nano(const Time& t) {
  Civil c = civilOf(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     fraction(c.micros), zoneText(t.offset, true, true));
}

std::string FormatRFC3339(const Time& t) {
  Civil c = civilOf(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     zoneText(t.offset, true, true));
}

std::string FormatWallClock(const Time& t, std::string_view layout) {
  Civil c = civilOf(t);
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y': out += fmt::format("{:04}", c.year); break;
      case 'm': out += fmt::format("{:02}", c.month); break;
      case 'd': out += fmt::format("{:02}", c.day); break;
      case 'H': out += fmt::format("{:02}", c.hour); break;
      case 'M': out += fmt::format("{:02}", c.minute); break;
      case 'S': out += fmt::format("{:02}", c.second); break;
      // Covers "%%", which gives one percent sign; an unknown letter is written without its
      // percent sign.
      default: out += layout[i];
    }
  }
  return out;
}

std::string FormatDuration(microseconds d) {
  if (d.count() == 0) return "0s";
  std::string sign = d.count() < 0 ? "-" : "";
  int64_t us = d.count() < 0 ? -d.count() : d.count();
  if (us < 1000000) {
    if (us % 1000 == 0) return fmt::format("{}{}ms", sign, us / 1000);
    return fmt::format("{}{}µs", sign, us);
  }
  // Hours are not folded into days, and once there are hours the minutes are written even at 0:
  // 3600 seconds gives "1h0m0s".
  int64_t h = us / 3600000000;
  int64_t m = us / 60000000 % 60;
  int64_t s = us / 1000000 % 60;
  std::string secs = fmt::format("{}{}s", s, fraction(us % 1000000));
  if (h > 0) return fmt::format("{}{}h{}m{}", sign, h, m, secs);
  if (m > 0) return fmt::format("{}{}m{}", sign, m, secs);
  return sign + secs;
}

std::string ToPgTimestamptz(const Time& t) {
  Civil c = civilOf(t.InUtc());
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.micros);
}

std::optional<Time> ParsePgTimestamptz(std::string_view s) {
  Civil c;
  size_t pos;
  if (!parseWall(s, pos, c) || pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  int sign = s[pos] == '-' ? -1 : 1;
  int h = 0, m = 0, sec = 0;
  if (!digitsAt(s, pos + 1, 2, h)) return std::nullopt;
  pos += 3;
  if (pos < s.size() && s[pos] == ':') {
    if (!digitsAt(s, pos + 1, 2, m)) return std::nullopt;
    pos += 3;
  }
  if (pos < s.size() && s[pos] == ':') {
    if (!digitsAt(s, pos + 1, 2, sec)) return std::nullopt;
    pos += 3;
  }
  if (pos != s.size()) return std::nullopt;
  // One sign covers all parts of the offset: "-03:30" gives -(10800 + 1800) = -12600.
  return Time::Local(instantOf(c, sign * (h * 3600 + m * 60 + sec)));
}

// The offset is not written, so a time off UTC comes back as another instant: 12:00 at +02:00 is
// read as 12:00 UTC, two hours later.
std::string ToPgWallClock(const Time& t) {
  Civil c = civilOf(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.micros);
}

std::optional<Time> ParsePgWallClock(std::string_view s) {
  Civil c;
  size_t pos;
  if (!parseWall(s, pos, c) || pos != s.size()) return std::nullopt;
  return Time::Utc(instantOf(c, 0));
}

}  // namespace common
