#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/time.h"
#include "parse/parser.h"

namespace feeds {
namespace {

struct DateCase {
  std::string text;
  std::optional<std::string> want;  // RFC 3339 with the written offset; none when unreadable
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class RSSDates : public testing::TestWithParam<DateCase> {};

TEST_P(RSSDates, ReadsTheLayoutsInOrder) {
  const DateCase& c = GetParam();
  auto got = parseRSSDate(c.text);
  if (!c.want) {
    ASSERT_FALSE(got.has_value()) << common::FormatRFC3339Nano(*got);
    EXPECT_EQ(got.error().message, "unable to parse date: " + c.text);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(common::FormatRFC3339Nano(*got), *c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RSSDates,
    testing::Values(
        // RFC 1123 with a numeric zone, which keeps its offset.
        DateCase{"Tue, 05 Mar 2024 10:00:00 +0000", "2024-03-05T10:00:00Z"},
        DateCase{"Tue, 05 Mar 2024 10:00:00 -0500", "2024-03-05T10:00:00-05:00"},
        DateCase{"tue, 05 MAR 2024 10:00:00 +0530", "2024-03-05T10:00:00+05:30"},
        // Fractional seconds wherever seconds are written; microseconds are kept.
        DateCase{"Tue, 05 Mar 2024 10:00:00.123456789 +0100", "2024-03-05T10:00:00.123456+01:00"},
        // The weekday is read but not checked against the date.
        DateCase{"Sun, 05 Mar 2024 10:00:00 +0000", "2024-03-05T10:00:00Z"},
        // RFC 1123 with zone abbreviations: UTC, unknown ones at offset zero, GMT with hours.
        DateCase{"Tue, 05 Mar 2024 10:00:00 UTC", "2024-03-05T10:00:00Z"},
        DateCase{"Tue, 05 Mar 2024 10:00:00 GMT", "2024-03-05T10:00:00Z"},
        DateCase{"Tue, 05 Mar 2024 10:00:00 XYZT", "2024-03-05T10:00:00Z"},
        DateCase{"Tue, 05 Mar 2024 10:00:00 GMT+3", "2024-03-05T10:00:00+03:00"},
        // RFC 822, two-digit years: 69..99 are 1969..1999, 00..68 are 2000..2068.
        DateCase{"05 Mar 24 10:00 +0200", "2024-03-05T10:00:00+02:00"},
        DateCase{"05 Mar 68 10:00 +0000", "2068-03-05T10:00:00Z"},
        DateCase{"05 Mar 69 10:00 +0000", "1969-03-05T10:00:00Z"},
        DateCase{"05 Mar 99 10:00 GMT", "1999-03-05T10:00:00Z"},
        // RFC 3339.
        DateCase{"2024-03-05T10:00:00Z", "2024-03-05T10:00:00Z"},
        DateCase{"2024-03-05T10:00:00.5-03:00", "2024-03-05T10:00:00.5-03:00"},
        // A one-digit day is read by the sixth layout.
        DateCase{"Tue, 5 Mar 2024 10:00:00 +0000", "2024-03-05T10:00:00Z"},
        // Without a zone the time is UTC.
        DateCase{"2024-03-05 10:00:00", "2024-03-05T10:00:00Z"},
        DateCase{"2024-03-05 10:00:00.25", "2024-03-05T10:00:00.25Z"},
        // A space in a layout takes a run of spaces; the hour may have one digit.
        DateCase{"Tue,  05 Mar 2024  9:00:00 +0000", "2024-03-05T09:00:00Z"},
        // The whole text must be read, and it is not trimmed.
        DateCase{" Tue, 05 Mar 2024 10:00:00 +0000", std::nullopt},
        DateCase{"Tue, 05 Mar 2024 10:00:00 +0000\n", std::nullopt},
        DateCase{"Tue, 05 Mar 2024 10:00:00 +0000 (UTC)", std::nullopt},
        // Ranges: no 30 February, no hour 24, no second 60; a leap day is fine.
        DateCase{"Fri, 30 Feb 2024 10:00:00 +0000", std::nullopt},
        DateCase{"Thu, 29 Feb 2024 10:00:00 +0000", "2024-02-29T10:00:00Z"},
        DateCase{"Tue, 05 Mar 2024 24:00:00 +0000", std::nullopt},
        DateCase{"Tue, 05 Mar 2024 10:00:60 +0000", std::nullopt},
        // A six-letter run is no zone abbreviation; neither is a missing zone.
        DateCase{"Tue, 05 Mar 2024 10:00:00 ABCDEF", std::nullopt},
        DateCase{"Tue, 05 Mar 2024 10:00:00", std::nullopt},
        DateCase{"", std::nullopt}, DateCase{"yesterday", std::nullopt},
        // The looser forms after the eight.
        DateCase{"Wed, 8 Aug 2012 09:26:37 UTC", "2012-08-08T09:26:37Z"},
        DateCase{"Wed, 08 Aug 12 09:26:37 +0200", "2012-08-08T09:26:37+02:00"},
        DateCase{"Wed, 08 Aug 2012 09:26 -0700", "2012-08-08T09:26:00-07:00"},
        DateCase{"Wed, 08 Aug 2012 09:26:37 Z", "2012-08-08T09:26:37Z"},
        DateCase{"8 Aug 2012 09:26:37 +0000", "2012-08-08T09:26:37Z"},
        DateCase{"2012-08-08T09:26+01:00", "2012-08-08T09:26:00+01:00"},
        DateCase{"2012-08-08T09:26:37", "2012-08-08T09:26:37Z"},
        DateCase{"2012-08-08", "2012-08-08T00:00:00Z"}));

TEST(RFC3339, IsTheOnlyLayoutForAtomAndJSONFeedDates) {
  auto t = parseRFC3339("2024-03-05T10:00:00+01:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(common::FormatRFC3339Nano(*t), "2024-03-05T10:00:00+01:00");
  EXPECT_EQ(t->InUtc(), common::Time::FromCivil(2024, 3, 5, 9, 0, 0, 0, 0));
  EXPECT_FALSE(parseRFC3339("Tue, 05 Mar 2024 10:00:00 +0000").has_value());
  EXPECT_FALSE(parseRFC3339("2024-03-05 10:00:00").has_value());
  EXPECT_FALSE(parseRFC3339("2024-03-05T10:00:00").has_value());
  EXPECT_FALSE(parseRFC3339("").has_value());
}

// Abbreviations the local zone defines take its offsets; UTC stays UTC.
TEST(RSSDates, ZoneAbbreviationsOfTheLocalZone) {
  const char* saved = std::getenv("TZ");
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TZ", "America/New_York", 1);
  tzset();
  auto winter = parseRSSDate("Tue, 05 Mar 2024 10:00:00 EST");
  auto summer = parseRSSDate("Fri, 05 Jul 2024 10:00:00 EDT");
  auto standardInSummer = parseRSSDate("Fri, 05 Jul 2024 10:00:00 EST");
  auto utc = parseRSSDate("Fri, 05 Jul 2024 10:00:00 UTC");
  auto foreign = parseRSSDate("Fri, 05 Jul 2024 10:00:00 CEST");
  if (previous)
    setenv("TZ", previous->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  ASSERT_TRUE(winter && summer && standardInSummer && utc && foreign);
  EXPECT_EQ(common::FormatRFC3339Nano(*winter), "2024-03-05T10:00:00-05:00");
  EXPECT_EQ(common::FormatRFC3339Nano(*summer), "2024-07-05T10:00:00-04:00");
  EXPECT_EQ(common::FormatRFC3339Nano(*standardInSummer), "2024-07-05T10:00:00-05:00");
  EXPECT_EQ(common::FormatRFC3339Nano(*utc), "2024-07-05T10:00:00Z");
  EXPECT_EQ(common::FormatRFC3339Nano(*foreign), "2024-07-05T10:00:00Z");
}

}  // namespace
}  // namespace feeds
