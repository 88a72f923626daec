/*
 * Runs the dashboard server from set-up to shutdown: sign-in comes first because the routes depend
 * on it, then the port is parsed from the address, and the calling thread blocks in the listener's
 * wait.
 */
#include "web/dashboard_server.h"

#include <charconv>
#include <cstdio>
#include <memory>

#include "auth/oauth.h"
#include "web/listener.h"
#include "web/router.h"
#include "web/routes.h"
#include "web/sign_in.h"

namespace web {

common::Result<void> StartDashboard(core::Crawler& c, const std::string& address, std::stop_token stop) {
  Router router;
  // Without sign-in the dashboard page and its API are not served; the manager lives as long as the server.
  std::unique_ptr<auth::OAuthManager> oauth = setUpSignIn(c, address);
  const SignIn signIn = oauth ? signInRoutes(*oauth) : SignIn{};
  registerRoutes(router, c, oauth ? &signIn : nullptr);
  std::printf("Dashboard running at http://%s\n", address.c_str());

  size_t colon = address.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    // The number must fill the rest of the text: "localhost:80x" parses as 80 but stops at "x", so
    // the port goes back to -1.
    auto [end, ec] = std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
    if (ec != std::errc() || end != address.data() + address.size()) port = -1;
  }
  if (port < 0 || port > 65535) return common::fail("listen tcp " + address + ": missing or invalid port in address");
  // Declared last, so it is destroyed first: the listener keeps a reference to the router while
  // serving.
  Listener listener(router);
  if (auto started = listener.start(address.substr(0, colon), port); !started) return std::unexpected(started.error());
  listener.wait(stop);
  // Tells a requested stop, which is success, from a listener that ended by itself.
  if (stop.stop_requested()) return {};
  return common::fail("listen tcp " + address + ": the listener stopped");
}

}  // namespace web
