#pragma once

#include <string>

#include "net/http_client.h"
#include "common/task.h"
#include "crawl/crawl.h"

namespace core {
struct Crawler;
}

// The requests of a host crawl: robots.txt first, then each page through the host gate,
// with redirects followed one hop at a time so that every hop is checked against the rules
// of its own site.
namespace crawl {

struct FetchedPage {
  std::string body;
  std::string contentType;
  common::http::Headers headers;
  std::string url;  // the address that answered, after redirects
};

struct SiteReply {
  enum class Kind {
    Page,             // a 200 reply, read whole
    Failed,           // another status, an unreadable body, a hop refused by robots.txt
    CouldNotConnect,  // no connection (TCP or TLS) was made
    Stopped,          // the site asked for a pause or its robots.txt failed: the crawl ends
  };
  Kind kind = Kind::Failed;
  FetchedPage page;
  std::string error;  // "status code: %d" and the like
};

// How a robots.txt request ended.
struct RobotsFetch {
  polite::RobotsRules rules;  // refuses everything unless the file was read
  bool answered = false;      // an HTTP reply came, whatever its status: the host is live
  bool couldNotConnect = false;  // no reply, and no connection (TCP or TLS) was made
  std::string error;          // the request's error when no reply came
  std::string origin;         // openSite: the scheme and host that answered
};

// The first contact with a host: its robots.txt over https, else over http when https gave
// no reply (refused, reset, timed out). A reply proves the host live and names the scheme
// all its later requests use; a scheme whose rules are in the cache is taken without a
// request. The rules are the crawl's for that origin. Without a reply on either scheme the
// last attempt's outcome is given.
common::Task<RobotsFetch> openSite(core::Crawler& c, HostCrawl& crawl);

// Whether the robots.txt of the URL's origin lets the crawl fetch it; the file is fetched
// once per origin and kept for a day. A file that cannot be read refuses everything: the
// crawl is stopped (5xx, 429) or, when the host cannot be reached, couldNotConnect is set.
common::Task<bool> robotsAllows(core::Crawler& c, HostCrawl& crawl, const std::string& url,
                                bool* couldNotConnect = nullptr);

// GET of a page with the crawler's agent, through the host gate.
common::Task<SiteReply> fetchPage(core::Crawler& c, HostCrawl& crawl, const std::string& url);

}  // namespace crawl
