#pragma once

#include "common/http_message.h"

#include "core/crawler.h"

// The search endpoints of the dashboard. Parameters come from the query string; any method.
namespace web {

// /api/search?q=&limit=: feeds whose source host or URL contains q, feeds and items that the
// text search for q's words finds, each item under its feed. A JSON array of
// {"feed": ..., "items": [...]}, null when nothing matched; failing queries contribute nothing.
void handleAPISearch(core::Crawler& c, const common::Request& req, common::Response& res);

// /api/searchStats?search=: domain and feed counts by status and feed counts by type for the
// domains and feeds the search (prefix syntax and TLD detection) matches.
void handleAPISearchStats(core::Crawler& c, const common::Request& req, common::Response& res);

// /api/tldStats?tld=&search=: the same counts under one TLD, optionally for hosts containing
// a plain search text.
void handleAPITLDStats(core::Crawler& c, const common::Request& req, common::Response& res);

}  // namespace web
