#pragma once

#include "http/http_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "common/time.h"
#include "search/feed_filter.h"

// The conventions every JSON endpoint under /api/ follows: parameters come from the query
// string, secrets (passwords, invite codes) from a POST form body only, paging is read
// leniently, and lists built from database rows are null when no row came.
namespace web {

// The first value of a query parameter; a missing parameter and an empty one are both "".
std::string queryParam(const common::Request& req, const std::string& name);
// The first value of a parameter of a POST body sent as application/x-www-form-urlencoded;
// "" for any other request. A query string is kept in browser histories and proxy logs, a
// body is not.
std::string formParam(const common::Request& req, std::string_view name);

// The base-10 integer at the start of a text: leading spaces and a sign are accepted and
// whatever follows the digits is ignored ("20abc" is 20); nothing when the text does not
// begin with a number or the number does not fit in 64 bits.
std::optional<int64_t> scanInteger(std::string_view text);

// The default `limit` of a listing endpoint and the cap of a given one.
struct PageLimits {
  int64_t defaultLimit;
  int64_t cap;
};

inline constexpr PageLimits kAllDomainsPaging{100, 100};   // /api/allDomains
inline constexpr PageLimits kListPaging{100, 500};         // domains, feeds, filter, search listings
inline constexpr PageLimits kFeedItemsPaging{50, 100};     // /api/feedItems
inline constexpr PageLimits kPublishQueuePaging{50, 200};  // /api/publishCandidates, /api/unpublishedItems
inline constexpr PageLimits kPublishFeedPaging{10, 50};    // /api/publishFeed, /api/publishFeedFull

struct Page {
  int64_t limit;
  int64_t offset;
};

// `limit` and `offset` of a request, each from its first value by scanInteger: a value that
// does not scan leaves the default (the endpoint's, and 0 for `offset`); a `limit` above the
// cap is lowered to it. Negative values are kept: the database refuses them.
Page pageOf(const common::Request& req, PageLimits limits);

// A stored time as replies show it: RFC 3339 in whole seconds in the service's zone, and ""
// for the zero time (a NULL column).
std::string optionalTimeText(const common::Time& t);

// A list built by appending database rows, written as null when no row came.
template <class T>
common::json::Writer& rowsValue(common::json::Writer& w, const std::vector<T>& rows) {
  return rows.empty() ? w.value(nullptr) : w.value(rows);
}

// The feed selection of feedStatuses, feedTypes and feedMode.
feeds::FeedFilter feedFilterFromRequest(const common::Request& req);

}  // namespace web
