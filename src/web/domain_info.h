#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_writer.h"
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
struct DomainInfo {
  std::string host;
  std::string tld;
  std::string status;
  std::string last_error;
  int64_t feed_count = 0;
  std::vector<DomainFeedInfo> feeds;

  std::string FullHost() const;
};
void writeJson(common::json::Writer& w, const DomainInfo& d);

// Rows of host, tld, status, last_error and a feed count; tld and last_error may be NULL,
// a row with NULL elsewhere is skipped.
std::vector<DomainInfo> scanDomainInfos(const storage::Rows& rows);

}  // namespace web
