#include "web/domain_info.h"

#include <optional>

#include "urls/host.h"

namespace web {

void writeJson(common::json::Writer& w, const DomainFeedInfo& f) {
  w.field("url", f.url)
      .fieldOmitEmpty("title", f.title)
      .fieldOmitEmpty("type", f.type)
      .fieldOmitEmpty("status", f.status)
      .fieldOmitEmpty("publish_status", f.publish_status)
      .fieldOmitEmpty("language", f.language)
      .fieldOmitEmpty("item_count", f.item_count);
}

std::string DomainInfo::FullHost() const { return urls::fullHost(host, tld); }

void writeJson(common::json::Writer& w, const DomainInfo& d) {
  w.field("host", d.host)
      .field("tld", d.tld)
      .field("status", d.status)
      .fieldOmitEmpty("last_error", d.last_error)
      .field("feed_count", d.feed_count)
      .fieldOmitEmpty("feeds", d.feeds);
}

std::vector<DomainInfo> scanDomainInfos(const storage::Rows& rows) {
  std::vector<DomainInfo> out;
  out.reserve(size_t(rows.size()));
  for (storage::Row row : rows) {
    DomainInfo d;
    std::optional<std::string> tld, lastError;
    if (!row.Scan(&d.host, &tld, &d.status, &lastError, &d.feed_count)) continue;
    d.tld = storage::StringValue(tld);
    d.last_error = storage::StringValue(lastError);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace web
