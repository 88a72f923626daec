/*
 * Checks three helpers of the web API without a server or a database: reading paging from a query,
 * looking up one parameter, and writing a list of rows as JSON. The requests are built straight
 * from name and value pairs, so splitting and decoding a query string plays no part in the
 * results.
 */
#include <gtest/gtest.h>

#include "web/api.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

common::Request withQuery(const Params& params) {
  common::Request req;
  for (const auto& [k, v] : params) req.params.emplace(k, v);  // in the order the query string had them
  return req;
}

TEST(Paging, ScansLimitAndOffsetWithDefaultsAndCaps) {
  struct Case {
    Params params;
    web::PageLimits limits;
    int64_t limit, offset;
  };
  // Leading digits count and the rest is dropped, so "20abc" gives 20, "0x10" gives 0 and "1e3"
  // gives 1. Text without a leading number gives the default, and so does a number too big for 64
  // bits: it is not cut to the cap of 500 as "100000" is.
  const Case cases[] = {
      {{}, web::kListPaging, 100, 0},
      {{{"limit", ""}, {"offset", ""}}, web::kListPaging, 100, 0},
      {{{"limit", "abc"}}, web::kListPaging, 100, 0},
      {{{"limit", "20abc"}}, web::kListPaging, 20, 0},
      {{{"limit", "  +7"}}, web::kListPaging, 7, 0},
      {{{"limit", "0x10"}}, web::kListPaging, 0, 0},
      {{{"limit", "1e3"}}, web::kListPaging, 1, 0},
      {{{"limit", "-"}}, web::kListPaging, 100, 0},
      {{{"limit", "- 5"}}, web::kListPaging, 100, 0},
      {{{"limit", "99999999999999999999"}}, web::kListPaging, 100, 0},
      {{{"limit", "100000"}}, web::kListPaging, 500, 0},
      {{{"limit", "500"}}, web::kListPaging, 500, 0},
      {{{"limit", "501"}}, web::kListPaging, 500, 0},
      {{{"limit", "-1"}}, web::kListPaging, -1, 0},  // passed on: the database refuses it
      {{{"limit", "5"}, {"limit", "9"}}, web::kListPaging, 5, 0},  // the first value counts
      {{{"offset", "30"}}, web::kListPaging, 100, 30},
      {{{"offset", "-5"}}, web::kListPaging, 100, -5},
      {{{"offset", "123456789"}}, web::kListPaging, 100, 123456789},  // no cap
      {{{"limit", "100000"}}, web::kAllDomainsPaging, 100, 0},
      {{}, web::kFeedItemsPaging, 50, 0},
      {{{"limit", "101"}}, web::kFeedItemsPaging, 100, 0},
      {{}, web::kPublishQueuePaging, 50, 0},
      {{{"limit", "1000"}}, web::kPublishQueuePaging, 200, 0},
      {{}, web::kPublishFeedPaging, 10, 0},
      {{{"limit", "51"}}, web::kPublishFeedPaging, 50, 0},
  };
  for (const auto& c : cases) {
    // The query as text, such as "limit=5&limit=9&", so that a failure names its case.
    std::string what;
    for (const auto& [k, v] : c.params) what += k + "=" + v + "&";
    web::Page page = web::pageOf(withQuery(c.params), c.limits);
    EXPECT_EQ(page.limit, c.limit) << what;
    EXPECT_EQ(page.offset, c.offset) << what;
  }
}

TEST(QueryParam, FirstValueAndMissingIsEmpty) {
  auto req = withQuery({{"host", "a.com"}, {"host", "b.com"}});
  EXPECT_EQ(web::queryParam(req, "host"), "a.com");
  EXPECT_EQ(web::queryParam(req, "status"), "");
}

TEST(RowLists, EmptyIsNull) {
  common::json::Writer none;
  web::rowsValue(none, std::vector<int>{});
  // Clients get null, not [], for a list without rows. finish() is called on an rvalue and uses
  // the writer up, so the second list has its own.
  EXPECT_EQ(std::move(none).finish(), "null\n");
  common::json::Writer some;
  web::rowsValue(some, std::vector<int>{1, 2});
  EXPECT_EQ(std::move(some).finish(), "[1,2]\n");
}

}  // namespace
