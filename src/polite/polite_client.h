#pragma once

#include "common/error.h"
#include "net/http_client.h"
#include "polite/host_gate.h"

namespace polite {

// A request of a blocking client in its turn at the host gate, waited for on the calling
// thread: pictures of posts and accounts and the pages their icons are found on share the
// site's budget with the crawl and the feed checks. The operator's own endpoints go at
// once, and a host that asked for a pause is not asked at all ("rate limited: the site
// asked for a pause"). The permit covers the address's host; redirects the client follows
// go on under it.
common::Result<common::http::Response> DoInTurn(HostGate& gate, const common::http::Client& client,
                                                const common::http::Request& request,
                                                HostUse use = HostUse::Picture);

// A blocking client whose requests take their turn at the gate (DoInTurn).
struct PoliteClient {
  const common::http::Client& client;
  HostGate& gate;
  common::Result<common::http::Response> Do(const common::http::Request& request) const {
    return DoInTurn(gate, client, request);
  }
};

}  // namespace polite
