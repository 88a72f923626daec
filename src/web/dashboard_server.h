#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "auth/oauth.h"
#include "common/error.h"
#include "node/crawler.h"
#include "http/listener.h"
#include "http/router.h"
#include "web/routes.h"

// The dashboard's web server: the dashboard, its API, sign-in, the short-link host and the
// public accounts directory on one port.
namespace web {

// A listening dashboard. The routes refer to the sign-in manager and its routes, and the
// listener to the routes: members in that order, so that the listener goes first.
struct Dashboard {
  std::string address;
  std::unique_ptr<auth::OAuthManager> oauth;  // none without sign-in
  SignIn signIn;
  Router router;
  Listener listener{router};
};

// Registers the routes and listens on `address` ("host:port"); prints "Dashboard running at
// http://<address>" once it listens. Fails when the address cannot be listened on, so that
// the process can end before it starts its loops.
common::Result<std::unique_ptr<Dashboard>> StartDashboard(core::Crawler& c, const std::string& address);

// Serves until `stop`, then answers the requests it holds and returns; or until the listener
// fails, with the failure.
common::Result<void> ServeDashboard(Dashboard& dashboard, std::stop_token stop);

}  // namespace web
