#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_reply.h"
#include "common/json_writer.h"
#include "storage/row_counts.h"
#include "web/api.h"
#include "web/api_search.h"
#include "web/request_checks.h"
#include "web/search_conditions.h"
#include "web/sql_builder.h"

namespace web {

namespace {

using Counts = std::map<std::string, int64_t>;

// (key, count) rows of a grouped count; a row that cannot be read ends them.
common::Result<Counts> groupCounts(core::Crawler& c, const std::string& sql, const std::vector<storage::Param>& args) {
  auto rows = queryRows(c, sql, args);
  if (!rows) return std::unexpected(rows.error());
  Counts counts;
  for (const storage::Row row : *rows) {
    std::string key;
    int64_t n = 0;
    if (!row.Scan(&key, &n)) break;
    counts[key] += n;
  }
  return counts;
}

int64_t sum(const Counts& counts) {
  int64_t total = 0;
  for (const auto& [key, n] : counts) total += n;
  return total;
}

int64_t countOf(const Counts& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// The fifteen counts, keyed as in the reply, from the domains per status, the feeds per
// status (NULL as hold), the number of feeds without items and the feeds per type (NULL as
// unknown).
Counts summarize(const Counts& domains, const Counts& feeds, int64_t empty, const Counts& types) {
  Counts out;
  out["total_domains"] = sum(domains);
  out["total_feeds"] = sum(feeds);
  for (const char* status : {"pass", "skip", "hold", "dead"}) {
    out[std::string(status) + "_domains"] = countOf(domains, status);
    out[std::string(status) + "_feeds"] = countOf(feeds, status);
  }
  out["empty_feeds"] = empty;
  out["rss_feeds"] = countOf(types, "rss");
  out["atom_feeds"] = countOf(types, "atom");
  out["json_feeds"] = countOf(types, "json");
  out["unknown_feeds"] = sum(types) - out["rss_feeds"] - out["atom_feeds"] - out["json_feeds"];
  return out;
}

// The fifteen counts; the error of the first failing count, except that a failed
// empty-feed count gives 0.
common::Result<Counts> countStats(core::Crawler& c, const SearchConditions& f) {
  auto domains =
      groupCounts(c, "SELECT d.status, COUNT(*) FROM domains d WHERE (" + f.domains + ") GROUP BY d.status", f.args);
  if (!domains) return std::unexpected(domains.error());
  auto feeds = groupCounts(
      c, "SELECT COALESCE(f.status, 'hold'), COUNT(*) FROM feeds f WHERE (" + f.feeds + ") GROUP BY 1", f.args);
  if (!feeds) return std::unexpected(feeds.error());
  int64_t empty = 0;
  auto emptyRows = queryRows(
      c, "SELECT COUNT(*) FROM feeds f WHERE (" + f.feeds + ") AND (f.item_count IS NULL OR f.item_count = 0)",
      f.args);
  if (!emptyRows || emptyRows->size() == 0 || !(*emptyRows)[0].Scan(&empty)) empty = 0;
  auto types = groupCounts(
      c, "SELECT COALESCE(f.type, 'unknown'), COUNT(*) FROM feeds f WHERE (" + f.feeds + ") GROUP BY 1", f.args);
  if (!types) return std::unexpected(types.error());
  return summarize(*domains, *feeds, empty, *types);
}

// The fifteen counts of one TLD, from the counts kept per TLD.
common::Result<Counts> keptCountsOfTLD(storage::DB& db, std::string_view tld) {
  auto kept = storage::countsOfTLD(db, tld);
  if (!kept) return std::unexpected(kept.error());
  Counts domains, feeds, types;
  int64_t empty = 0;
  for (const storage::KeptCount& k : *kept) {
    if (k.name == "domains") domains[k.group.value_or("")] += k.n;
    if (k.name == "feeds_status") feeds[k.group.value_or("hold")] += k.n;
    if (k.name == "feeds_type") types[k.group.value_or("unknown")] += k.n;
    if (k.name == "feeds_empty") empty += k.n;
  }
  return summarize(domains, feeds, empty, types);
}

}  // namespace

void handleAPISearchStats(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string search = queryParam(req, "search");
  if (search.empty()) return common::httpError(res, 400, "search parameter required");
  SearchFilter filter = interpretSearch(search);
  if (!filter.TLD.empty()) {
    auto known = knownTLD(c, filter.TLD);
    if (!known) return common::httpError(res, 500, known.error());
    if (!*known) return common::httpError(res, 400, "unknown TLD: " + filter.TLD);
  }
  auto counts = countStats(c, searchConditions(filter));
  if (!counts) return common::httpError(res, 500, counts.error());
  common::json::Writer w;
  w.value(*counts);
  common::jsonReply(res, std::move(w).finish());
}

void handleAPITLDStats(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string tld = queryParam(req, "tld");
  if (tld.empty()) return common::httpError(res, 400, "tld parameter required");
  std::string search = queryParam(req, "search");
  SearchConditions filter{"d.tld = $1", "f.tld = $1", {tld}};
  if (!search.empty()) {
    filter.domains += " AND " + like("d.host", "$2");
    filter.feeds += " AND " + like("f.source_host", "$2");
    filter.args.push_back(likePattern(search));
  }
  // Without a search, from the counts kept per TLD rather than the tables.
  auto counts = search.empty() ? keptCountsOfTLD(*c.db, tld) : countStats(c, filter);
  if (!counts) return common::httpError(res, 500, counts.error());
  std::map<std::string, nlohmann::json> reply(counts->begin(), counts->end());
  reply["tld"] = tld;
  if (!search.empty()) reply["search"] = search;
  common::json::Writer w;
  w.value(reply);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
