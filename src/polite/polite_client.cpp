/*
 * Runs a blocking request under a host gate permit, or directly for operator endpoints and
 * addresses without a host.
 */
#include "polite/polite_client.h"

namespace polite {

common::Result<common::http::Response> DoInTurn(HostGate& gate, const common::http::Client& client,
                                                const common::http::Request& request, HostUse use) {
  if (request.operatorEndpoint || siteKey(request.url).empty()) return client.Do(request);
  // Enter does not look at pauses, so they are checked first.
  if (gate.PausedFor(request.url) > HostGate::Clock::duration{})
    return common::fail("rate limited: the site asked for a pause");
  // Held until the return, so the place covers the whole request.
  HostGate::Permit permit = gate.Enter(request.url, use);
  return client.Do(request);
}

}  // namespace polite
