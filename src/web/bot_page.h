#pragma once

#include "http/http_message.h"

#include <string>

#include "node/crawler.h"

namespace web {

// The text of the crawler's page: what it fetches, how to opt out, whom to contact.
std::string botPageText(const core::Crawler& c);

// GET /bot on the service domain: that text, as plain text.
void handleBotPage(core::Crawler& c, const common::Request& req, common::Response& res);

}  // namespace web
