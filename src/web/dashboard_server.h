#pragma once

#include <stop_token>
#include <string>

#include "common/error.h"
#include "core/crawler.h"

// The dashboard's web server: the dashboard, its API, sign-in, the short-link host and the
// public accounts directory on one port.
namespace web {

// Registers the routes, prints "Dashboard running at http://<address>", and serves on
// `address` ("host:port") until stopped, when it returns after the requests being answered,
// or until the listener fails, with the failure.
common::Result<void> StartDashboard(core::Crawler& c, const std::string& address, std::stop_token stop);

}  // namespace web
