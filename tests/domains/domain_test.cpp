/*
 * Checks how a domain record turns into a full host name and into JSON, comparing the exact bytes
 * written so that key order and the closing newline count too.
 */
#include "domains/domain.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"

namespace domains {
namespace {

std::string json(const Domain& d) {
  common::json::Writer w;
  w.value(d);
  return std::move(w).finish();
}

TEST(Domain, FullHostJoinsTheStoredPair) {
  // The dot is added with the TLD, so an empty TLD gives the bare host.
  EXPECT_EQ((Domain{.Host = "news.example.co", .TLD = "uk"}).FullHost(), "news.example.co.uk");
  EXPECT_EQ((Domain{.Host = "localhost"}).FullHost(), "localhost");
}

TEST(Domain, JsonLeavesOutEmptyCountsAndTexts) {
  Domain bare{.Host = "example", .Status = "pass"};
  // The crawl time is written even when unset, as year 1, unlike the zero counts and empty texts.
  EXPECT_EQ(json(bare), "{\"host\":\"example\",\"status\":\"pass\",\"crawled_at\":\"0001-01-01T00:00:00Z\"}\n");

  // The 500000 microseconds come out as .5, without trailing zeros.
  Domain full{.Host = "example",
              .Status = "hold",
              .CrawledAt = common::Time::FromCivil(2024, 5, 6, 7, 8, 9, 500000, 0),
              .FeedsFound = 3,
              .LastError = "timeout",
              .TLD = "com",
              .MissCount = 100};
  EXPECT_EQ(json(full),
            "{\"host\":\"example\",\"status\":\"hold\",\"crawled_at\":\"2024-05-06T07:08:09.5Z\",\"feeds_found\":3,"
            "\"last_error\":\"timeout\",\"tld\":\"com\",\"miss_count\":100}\n");
}

}  // namespace
}  // namespace domains
