#pragma once

#include "http/http_message.h"

namespace core {
struct Crawler;
}

// The short-link host's answers: every click from a post passes through the service, is
// counted and redirected to the item's address.
namespace web {

// The redirect of a short link held in memory, with its click queued; false when the link
// is not held (or the code is empty), without any wait.
bool redirectFromMemory(core::Crawler& c, const common::Request& req, common::Response& res);

// The handler of the short-link host: 302 to the original URL (from memory, else from the
// table, which then fills the memory), the click queued; 404 for an empty or unknown code
// and for a stored link that is not http or https; 503 when the table cannot be read.
void handleRedirect(core::Crawler& c, const common::Request& req, common::Response& res);

}  // namespace web
