/*
 * Builds the reply records of listed domains from stored rows and writes them as JSON. Records
 * start without feeds, and a caller that wants them fills them in before writing.
 */
#include "web/domain_info.h"

#include "urls/host.h"
#include <optional>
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

void writeJson(common::json::Writer& w, const DomainInfo& d) {
  // Host, TLD, status and feed count are written even when empty or zero, so clients can rely on
  // those keys.
  w.field("host", d.host)
      .field("tld", d.tld)
      .field("status", d.status)
      .fieldOmitEmpty("last_error", d.last_error)
      .field("feed_count", d.feed_count)
      .fieldOmitEmpty("feeds", d.feeds);
}

std::vector<DomainInfo> domainInfos(std::vector<domains::ListedDomain> listed) {
  std::vector<DomainInfo> out;
  out.reserve(listed.size());
  // Moves each listed domain into the record's base part, which is why the list is taken by value.
  for (domains::ListedDomain& d : listed) out.push_back({std::move(d), {}});
  return out;
}

std::vector<DomainInfo> scanDomainInfos(const storage::Rows& rows) { return domainInfos(domains::scanListedDomains(rows)); }

}  // namespace web
