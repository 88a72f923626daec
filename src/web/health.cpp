/*
 * Answers two probes: one replies without checking anything, the other looks at the start-up flag
 * and then pings the database.
 */
#include "web/health.h"

#include "http/http_reply.h"

namespace web {

namespace {
// The "1s" in the timeout message below repeats this limit; change both together.
constexpr std::chrono::seconds kDatabaseLimit{1};
}

void handleHealthz(const common::Request&, common::Response& res) {
  res.set_content("ok\n", "text/plain; charset=utf-8");
}

void handleReadyz(core::Crawler& c, const common::Request&, common::Response& res) {
  if (!c.started.load()) return common::httpError(res, 503, "starting");
  if (auto answered = c.db->PingWithin(kDatabaseLimit); !answered) {
    bool late = answered.error().kind == common::ErrorKind::Timeout;
    return common::httpError(res, 503, late ? "database did not answer within 1s" : "database unavailable");
  }
  res.set_content("ok\n", "text/plain; charset=utf-8");
}

}  // namespace web
