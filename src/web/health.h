#pragma once

#include "http/http_message.h"

#include "node/crawler.h"

namespace web {

// Liveness and readiness for load balancers and orchestrators. Both answer on every host
// name without sign-in and touch no table.

// /healthz: 200 "ok" while the process serves.
void handleHealthz(const common::Request& req, common::Response& res);

// /readyz: 200 "ok" once the start-up is done and the database answers within a second;
// else 503 with the reason ("starting", "database did not answer within 1s",
// "database unavailable"). The reply names no server address: it is public.
void handleReadyz(core::Crawler& c, const common::Request& req, common::Response& res);

}  // namespace web
