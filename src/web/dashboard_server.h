#pragma once

#include <string>

#include "common/error.h"
#include "core/crawler.h"

// The dashboard's web server: the dashboard, its API, sign-in, the short-link host and the
// public accounts directory on one port.
namespace web {

// Registers the routes, prints "Dashboard running at http://<address>", and serves on
// `address` ("host:port") until the listener fails; returns only then, with the failure.
common::Error StartDashboard(core::Crawler& c, const std::string& address);

}  // namespace web
