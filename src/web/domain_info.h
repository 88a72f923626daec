#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "domains/domain_store.h"
#include "storage/db.h"

// The reply records of the domain listings. A domain's `host` is the stored host name
// without its TLD.
namespace web {

// A feed inside a listed domain.
struct DomainFeedInfo {
  std::string url;
  std::string title;
  std::string type;
  std::string status;
  std::string publish_status;
  std::string language;
  int64_t item_count = 0;
};
void writeJson(common::json::Writer& w, const DomainFeedInfo& f);

// A listed domain; `feeds` are attached only by /api/domains.
struct DomainInfo : domains::ListedDomain {
  std::vector<DomainFeedInfo> feeds;
};
void writeJson(common::json::Writer& w, const DomainInfo& d);

std::vector<DomainInfo> domainInfos(std::vector<domains::ListedDomain> listed);
// domainInfos of domains::scanListedDomains.
std::vector<DomainInfo> scanDomainInfos(const storage::Rows& rows);

}  // namespace web
