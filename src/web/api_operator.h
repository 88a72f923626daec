#pragma once

#include "http/http_message.h"
#include "node/crawler.h"
#include "storage/db.h"

// What the operator follows over time and takes out or brings in: the statistics series, a
// feed's last checks, and the feed list as OPML.
namespace web {

// The statistics of the last day, one point a minute: "at" (Unix seconds) and one list per
// series, in the same order.
void handleAPIStatsHistory(storage::DB& db, const common::Request& req, common::Response& res);
// The kept checks of the feed stored under exactly `url`, newest first.
void handleAPIFeedChecks(storage::DB& db, const common::Request& req, common::Response& res);
// The feeds as OPML 2.0, in URL order, filtered by `publish` (pass, hold, skip) and `tld`; a
// page of at most kOpmlPage feeds from after the URL `after`, with a Link header to the next.
void handleAPIOpml(storage::DB& db, const common::Request& req, common::Response& res);
inline constexpr int kOpmlPage = 10000;
// POST of an OPML document (Content-Type text/x-opml, application/xml or text/xml): each
// http(s) feed stored as a crawl discovers one, due for its first check, and its site's domain
// added; replies the counts added, known and refused.
void handleAPIImportOpml(core::Crawler& c, const common::Request& req, common::Response& res);

}  // namespace web
