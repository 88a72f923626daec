#include "web/dashboard_server.h"

#include <charconv>
#include <cstdio>

#include "web/sign_in.h"

namespace web {

common::Result<std::unique_ptr<Dashboard>> StartDashboard(core::Crawler& c, const std::string& address) {
  size_t colon = address.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    auto [end, ec] = std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
    if (ec != std::errc() || end != address.data() + address.size()) port = -1;
  }
  if (port < 0 || port > 65535) return common::fail("listen tcp " + address + ": missing or invalid port in address");
  auto dashboard = std::make_unique<Dashboard>();
  dashboard->address = address;
  dashboard->oauth = setUpSignIn(c, address);
  if (dashboard->oauth) dashboard->signIn = signInRoutes(*dashboard->oauth);
  // Without sign-in the dashboard page and its API are not served.
  registerRoutes(dashboard->router, c, dashboard->oauth ? &dashboard->signIn : nullptr);
  if (auto started = dashboard->listener.start(address.substr(0, colon), port); !started)
    return std::unexpected(started.error());
  std::printf("Dashboard running at http://%s\n", address.c_str());
  return dashboard;
}

common::Result<void> ServeDashboard(Dashboard& dashboard, std::stop_token stop) {
  dashboard.listener.wait(stop);
  // On a stop, the requests held are answered here, within the time the stop waits for tasks.
  dashboard.listener.stop();
  if (stop.stop_requested()) return {};
  return common::fail("listen tcp " + dashboard.address + ": the listener stopped");
}

}  // namespace web
