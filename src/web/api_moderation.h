#pragma once

#include "http/http_message.h"

#include <string>

#include "node/crawler.h"

namespace common::json {
class Writer;
}

// The dashboard endpoints of domain moderation. Each reads `host` (and `status`) from the
// query string, answers any method, and replies JSON or a plain-text error.
namespace web {

// One feed of the priority-crawl reply.
struct FeedSummary {
  std::string URL;       // url
  std::string Title;     // title
  std::string Type;      // type
  std::string Category;  // category
  std::string Status;    // status
};

void writeJson(common::json::Writer& w, const FeedSummary& f);

// /api/setDomainStatus?host=&status=: skip runs the deny action and replies its result;
// hold or pass set the status (pass also clears the last error) and reply {host, status},
// the host without a leading "www.". Any other status is refused with 400.
void handleAPISetDomainStatus(core::Crawler& c, const common::Request& req, common::Response& res);
// /api/revisitDomain?host=: the domain goes back to pass and unchecked, so the crawl loop
// checks its liveness again; replies {host, status: "queued"}.
void handleAPIRevisitDomain(core::Crawler& c, const common::Request& req, common::Response& res);
// /api/priorityCrawl?host=: stores the domain as pass and crawls it within the request;
// replies {error (crawl failure only), feeds (null when none), feeds_found, host}.
void handleAPIPriorityCrawl(core::Crawler& c, const common::Request& req, common::Response& res);
// /api/denyDomain?host=: the deny action's result.
void handleAPIDenyDomain(core::Crawler& c, const common::Request& req, common::Response& res);
// /api/undenyDomain?host=: the undeny action's result; 404 for an unknown domain, 400 for
// one that is not skipped.
void handleAPIUndenyDomain(core::Crawler& c, const common::Request& req, common::Response& res);
// /api/dropDomain?host=: the drop action's result; 404 for an unknown domain, 400 for one
// that is not skipped.
void handleAPIDropDomain(core::Crawler& c, const common::Request& req, common::Response& res);

}  // namespace web
