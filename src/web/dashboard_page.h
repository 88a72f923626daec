#pragma once

#include "http/http_message.h"

#include <string>

#include "common/error.h"
#include "node/crawler.h"
#include "node/stats.h"

namespace web {

// The dashboard page for one statistics snapshot: every count and rate through "comma",
// and "Last updated: " with the snapshot's wall clock; the front-end script and style sheet
// from /static/ do the rest. The template is parsed anew on every call.
common::Result<std::string> renderDashboard(const core::DashboardStats& stats);

// The guarded dashboard page, "text/html"; 500 with the error's text when the statistics or
// the template fail.
void handleDashboard(core::Crawler& c, const common::Request& req, common::Response& res);

}  // namespace web
