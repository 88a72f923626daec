#pragma once

#include <httplib.h>

#include <string>

#include "core/crawler.h"

namespace web {

// The text of the crawler's page: what it fetches, how to opt out, whom to contact.
std::string botPageText(const core::Crawler& c);

// GET /bot on the service domain: that text, as plain text.
void handleBotPage(core::Crawler& c, const httplib::Request& req, httplib::Response& res);

}  // namespace web
