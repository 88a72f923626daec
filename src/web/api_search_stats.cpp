#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_reply.h"
#include "common/json_writer.h"
#include "web/api.h"
#include "web/api_search.h"
#include "web/request_checks.h"
#include "domains/domain_store.h"
#include "feeds/search_store.h"

namespace web {

void handleAPISearchStats(storage::DB& db, const common::Request& req, common::Response& res) {
  std::string search = queryParam(req, "search");
  if (search.empty()) return common::httpError(res, 400, "search parameter required");
  feeds::SearchFilter filter = feeds::interpretSearch(search);
  if (!filter.TLD.empty()) {
    auto known = domains::IsKnownTLD(db, filter.TLD);
    if (!known) return common::httpError(res, 500, known.error().message);
    if (!*known) return common::httpError(res, 400, "unknown TLD: " + filter.TLD);
  }
  auto counts = feeds::CountSearch(db, feeds::searchConditions(filter));
  if (!counts) return common::httpError(res, 500, counts.error().message);
  common::json::Writer w;
  w.value(*counts);
  common::jsonReply(res, std::move(w).finish());
}

void handleAPITLDStats(storage::DB& db, const common::Request& req, common::Response& res) {
  std::string tld = queryParam(req, "tld");
  if (tld.empty()) return common::httpError(res, 400, "tld parameter required");
  std::string search = queryParam(req, "search");
  auto counts = feeds::CountSearch(db, feeds::tldConditions(tld, search));
  if (!counts) return common::httpError(res, 500, counts.error().message);
  std::map<std::string, nlohmann::json> reply(counts->begin(), counts->end());
  reply["tld"] = tld;
  if (!search.empty()) reply["search"] = search;
  common::json::Writer w;
  w.value(reply);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
