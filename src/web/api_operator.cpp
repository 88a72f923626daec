/*
 * Serves four dashboard requests: statistics over time, one feed's recent checks, the feed list as
 * OPML, and the import of such a list. The three reading handlers need only the database; they
 * query it, answer 500 if that fails, and otherwise build the whole reply in memory before handing
 * it over. The import takes the crawler, because feeds::addFeed works on it, and stores a domain
 * and then a feed for each outline. No state is kept between requests: an export longer than one
 * page continues through the `after` value in its Link header.
 */
#include "web/api_operator.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/text.h"
#include "domains/domain_store.h"
#include "domains/import.h"
#include "feeds/feed_check.h"
#include "feeds/feed_store.h"
#include "http/http_reply.h"
#include "stats/stats_history.h"
#include "storage/sql_builder.h"
#include "urls/host.h"
#include "urls/url.h"
#include "web/api.h"
#include "web/opml.h"

namespace web {

void handleAPIStatsHistory(storage::DB& db, const common::Request&, common::Response& res) {
  auto points = core::loadHistory(db);
  if (!points) return common::httpError(res, 500, points.error());
  common::json::Writer w;
  w.beginObject();
  // Each call walks all points again and writes one list, so index i means the same minute in
  // every list. A new series must also write one value per point, or the lists no longer line up.
  auto series = [&](std::string_view name, auto of) {
    w.key(name).beginArray();
    for (const core::HistoryPoint& p : *points) w.value(of(p));
    w.endArray();
  };
  series("at", [](const core::HistoryPoint& p) {
    return int64_t(std::chrono::duration_cast<std::chrono::seconds>(p.minute.instant.time_since_epoch()).count());
  });
  series("liveness", [](const core::HistoryPoint& p) { return p.figures.liveness; });
  series("crawls", [](const core::HistoryPoint& p) { return p.figures.crawls; });
  series("checks", [](const core::HistoryPoint& p) { return p.figures.checks; });
  series("posts", [](const core::HistoryPoint& p) { return p.figures.posts; });
  series("items", [](const core::HistoryPoint& p) { return p.figures.items; });
  series("publishQueue", [](const core::HistoryPoint& p) { return p.publishQueue; });
  series("failures", [](const core::HistoryPoint& p) { return p.figures.failures; });
  w.endObject();
  common::jsonReply(res, std::move(w).finish());
}

void handleAPIFeedChecks(storage::DB& db, const common::Request& req, common::Response& res) {
  const std::string url = queryParam(req, "url");
  // Only a missing address is an error here; a feed for which no checks come back is answered with
  // an empty array.
  if (url.empty()) return common::httpError(res, 400, "url parameter required");
  auto checks = feeds::GetFeedChecks(db, url);
  if (!checks) return common::httpError(res, 500, checks.error());
  common::json::Writer w;
  w.beginArray();
  for (const feeds::CheckRecord& c : *checks) {
    w.beginObject().field("at", c.At).field("httpStatus", c.HttpStatus).field("conditional", c.Conditional);
    w.field("itemsWritten", c.ItemsWritten).field("durationMs", c.DurationMs).fieldOmitEmpty("error", c.Error);
    w.endObject();
  }
  w.endArray();
  common::jsonReply(res, std::move(w).finish());
}

namespace {

// A stored address (mostly without a scheme) as a link.
std::string webAddress(const std::string& stored) {
  if (stored.empty() || stored.starts_with("http://") || stored.starts_with("https://")) return stored;
  return "https://" + stored;
}

}  // namespace

void handleAPIOpml(storage::DB& db, const common::Request& req, common::Response& res) {
  const std::string publish = queryParam(req, "publish");
  // An empty value means no filter. Because only these three words pass, the value can go into the
  // Link header below without escaping, unlike `tld` and `after`.
  if (!publish.empty() && publish != "pass" && publish != "hold" && publish != "skip")
    return common::httpError(res, 400, "publish must be pass, hold or skip");
  const std::string tld = queryParam(req, "tld");
  const std::string after = queryParam(req, "after");
  storage::SqlConditions where;
  if (!publish.empty()) where.add("publish_status = " + where.bind(publish));
  if (!tld.empty()) where.add("tld = " + where.bind(tld));
  // Strictly greater, so the feed that ended the previous page is not sent twice. This works only
  // while the query sorts by the same column.
  if (!after.empty()) where.add("url > " + where.bind(after));
  const std::string sql = "SELECT url, title, site_url FROM feeds " + where.where() + " ORDER BY url LIMIT " +
                          std::to_string(kOpmlPage);
  auto rows = storage::queryRows(db, sql, where.params());
  if (!rows) return common::httpError(res, 500, rows.error());
  std::string body = opml::Head("Sorvane feeds");
  std::string last;
  for (const storage::Row& row : *rows) {
    std::string url;
    // Title and site may be NULL in the database, hence the optionals; the URL must be present for
    // the row to scan.
    std::optional<std::string> title, site;
    if (!row.Scan(&url, &title, &site)) continue;
    body += opml::Line({storage::StringValue(title), webAddress(url), webAddress(storage::StringValue(site))});
    // Keeps the stored form, not the one webAddress made, since the next request compares it with
    // the url column. The move comes last because the line above still reads url.
    last = std::move(url);
  }
  body += opml::Tail();
  // A full page is taken as a sign of more. With exactly 20000 feeds the second page still links
  // on, and the third is a document without feeds and without a link.
  if (rows->size() == kOpmlPage) {
    std::string next = "/api/opml?";
    if (!publish.empty()) next += "publish=" + publish + "&";
    if (!tld.empty()) next += "tld=" + common::QueryEscape(tld) + "&";
    res.set_header("Link", "<" + next + "after=" + common::QueryEscape(last) + ">; rel=\"next\"");
  }
  res.set_content(std::move(body), "text/x-opml");
}

void handleAPIImportOpml(core::Crawler& c, const common::Request& req, common::Response& res) {
  if (req.method != "POST") {
    res.set_header("Allow", "POST");
    return common::httpError(res, 405, "POST an OPML document");
  }
  // Types no HTML form can send, so that only the page's own script (or a tool) imports.
  std::string type = req.get_header_value("Content-Type");
  // Cuts parameters off: "text/xml; charset=utf-8" becomes "text/xml". Without a semicolon find
  // gives npos, and the minimum keeps the whole length.
  type.resize(std::min(type.size(), type.find(';')));
  type = std::string(common::TrimSpace(type));
  if (type != "text/x-opml" && type != "application/xml" && type != "text/xml")
    return common::httpError(res, 415, "Content-Type must be text/x-opml, application/xml or text/xml");
  // The whole body is parsed before the loop starts, so a document that fails to parse stores
  // nothing.
  auto outlines = opml::Parse(req.body);
  if (!outlines) return common::httpError(res, 400, outlines.error().message);
  int64_t added = 0, known = 0, refused = 0;
  for (const opml::Outline& o : *outlines) {
    const std::string& address = o.xmlUrl;
    const std::string url = urls::normalizeURL(address);
    std::string host = urls::normalizeHost(url.substr(0, url.find('/')));
    if (host.starts_with("www.")) host.erase(0, 4);
    const std::string tld = urls::getTLD(host);
    const bool web = address.starts_with("http://") || address.starts_with("https://");
    // The scheme is tested on the address as given, since the normalized one has lost it. The TLD
    // lookup runs last, only for web addresses with a dotted host, and a failed lookup counts as
    // an unknown TLD.
    if (!web || host.find('.') == std::string::npos || !domains::IsKnownTLD(*c.db, tld).value_or(false)) {
      ++refused;
      continue;
    }
    // A domain that cannot be stored is only logged; its feed is still tried below.
    common::logIfFailed(domains::insertDomainUnlessKnown(*c.db, urls::stripTLD(host),
                                                         domains::shouldAutoSkipDomain(host) ? "skip" : "pass", tld),
                        "OPML import: domain " + host + " not added");
    // Three outcomes: an error counts as refused, true as added, false as known. Each outline
    // raises exactly one counter, so the three add up to the number of outlines.
    auto isNew = feeds::addFeed(c, address, "unknown", host, "");
    if (!isNew) {
      ++refused;
    } else if (*isNew) {
      ++added;
    } else {
      ++known;
    }
  }
  std::printf("OPML import: %lld feeds added, %lld known, %lld refused\n", (long long)added, (long long)known,
              (long long)refused);
  common::json::Writer w;
  w.beginObject().field("added", added).field("known", known).field("refused", refused).endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
