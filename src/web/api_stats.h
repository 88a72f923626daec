#pragma once

#include "http/http_message.h"

#include "node/crawler.h"

namespace web {

// GET /api/stats: the latest statistics snapshot as one JSON object of twenty keys, from
// memory only (the database is never asked); `updated_at` in RFC 3339 with fractional
// seconds and the service's local offset. Method and parameters are not looked at.
void handleAPIStats(core::Crawler& c, const common::Request& req, common::Response& res);

}  // namespace web
