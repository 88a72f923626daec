#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "storage/row_counts.h"
#include "web/api.h"
#include "web/api_search.h"
#include "web/request_checks.h"
#include "domains/domain_store.h"
#include "search/search_store.h"

namespace web {

namespace {

using Counts = std::map<std::string, int64_t>;

// The fifteen counts of one TLD, from the counts kept per TLD.
common::Result<feeds::SearchCounts> keptCountsOfTLD(storage::DB& db, std::string_view tld) {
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
  return feeds::SearchCounts{feeds::SummarizeCounts(domains, feeds, empty, types)};
}

// The counts keyed as in the reply, with "capped": true where they stopped at the search's cap.
std::map<std::string, nlohmann::json> replyOf(const feeds::SearchCounts& found) {
  std::map<std::string, nlohmann::json> reply(found.counts.begin(), found.counts.end());
  if (found.capped) reply["capped"] = true;
  return reply;
}

}  // namespace

void handleAPISearchStats(storage::DB& db, const common::Request& req, common::Response& res) {
  std::string search = queryParam(req, "search");
  if (search.empty()) return common::httpError(res, 400, "search parameter required");
  feeds::SearchFilter filter = feeds::interpretSearch(search);
  if (!filter.TLD.empty()) {
    auto known = domains::IsKnownTLD(db, filter.TLD);
    if (!known) return common::httpError(res, 500, known.error());
    if (!*known) return common::httpError(res, 400, "unknown TLD: " + filter.TLD);
  }
  auto counts = feeds::CountSearch(db, filter);
  if (!counts) return common::httpError(res, 500, counts.error());
  common::json::Writer w;
  w.value(replyOf(*counts));
  common::jsonReply(res, std::move(w).finish());
}

void handleAPITLDStats(storage::DB& db, const common::Request& req, common::Response& res) {
  std::string tld = queryParam(req, "tld");
  if (tld.empty()) return common::httpError(res, 400, "tld parameter required");
  std::string search = queryParam(req, "search");
  // Without a search, from the counts kept per TLD rather than the tables; with one, the hosts
  // under the TLD that contain it, as a domain search (the text taken as it is).
  auto counts = search.empty() ? keptCountsOfTLD(db, tld)
                               : feeds::CountSearch(db, feeds::SearchFilter{feeds::SearchDomain, search, tld});
  if (!counts) return common::httpError(res, 500, counts.error());
  std::map<std::string, nlohmann::json> reply = replyOf(*counts);
  reply["tld"] = tld;
  if (!search.empty()) reply["search"] = search;
  common::json::Writer w;
  w.value(reply);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
