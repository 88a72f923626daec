#pragma once

#include "http/http_message.h"

#include "storage/db.h"

// The search endpoints of the dashboard. Parameters come from the query string; any method.
namespace web {

// /api/search?q=&limit=&offset=: a page of exactly the feeds /api/searchStats counts for q
// (prefix syntax and TLD detection), most relevant to q's words first, then those with the
// newest items; under each, its items whose titles match (for the kinds that match items),
// newest first. A JSON array of {"feed": ..., "items": [...]}, null when nothing matched; a
// failing query contributes nothing.
void handleAPISearch(storage::DB& db, const common::Request& req, common::Response& res);

// /api/searchDomains?q=&limit=&offset=: a page of exactly the domains /api/searchStats counts
// for q, those with most feeds first, as the domain listings write them; null when none.
void handleAPISearchDomains(storage::DB& db, const common::Request& req, common::Response& res);

// /api/searchStats?search=: domain and feed counts by status and feed counts by type for the
// domains and feeds the search (prefix syntax and TLD detection) matches.
void handleAPISearchStats(storage::DB& db, const common::Request& req, common::Response& res);

// /api/tldStats?tld=&search=: the same counts under one TLD, optionally for hosts containing
// a plain search text.
void handleAPITLDStats(storage::DB& db, const common::Request& req, common::Response& res);

}  // namespace web
