// The PDS hosts that feed accounts are placed on, with their accounts and room.
#include "http/http_reply.h"
#include "common/json_writer.h"
#include "pds/pds_settings.h"
#include "publish/account_hosts.h"
#include "web/api_publish.h"

namespace web {

void handleAPIPdsHosts(core::Crawler& c, const common::Request&, common::Response& res) {
  const publish::PdsSettings settings = publish::ReadPdsSettings();
  auto hosts = publish::HostsWithRoom(*c.db, settings);
  if (!hosts) return common::httpError(res, 500, hosts.error());
  auto counts = publish::CountAccountsByHost(*c.db);
  if (!counts) return common::httpError(res, 500, counts.error());
  // Keys in sorted order; the URL is the only part of a host's setting shown.
  common::json::Writer w;
  w.beginObject().fieldOmitEmpty("error", settings.fleetError).key("hosts").beginArray();
  for (const publish::HostRoom& host : *hosts) {
    counts->erase(host.host.url);
    w.beginObject()
        .field("accounts", host.accounts)
        .field("limit", host.host.accountLimit)
        .field("room", host.room())
        .field("url", host.host.url)
        .endObject();
  }
  w.endArray();
  // Hosts that hold accounts but are no longer in the settings: their accounts still post.
  w.key("other_hosts").beginArray();
  for (const auto& [url, accounts] : *counts) w.beginObject().field("accounts", accounts).field("url", url).endObject();
  w.endArray().endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
