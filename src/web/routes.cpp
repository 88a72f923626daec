/*
 * Builds the table that joins paths to handlers, and answers the root pattern according to the
 * Host header. Handlers are wrapped in layers while they are registered: an API endpoint is first
 * bound to the crawler or its database, then put behind the parameter checks, then behind the
 * sign-in guard, which is thus the outermost layer a request meets. The stored closures hold the
 * crawler by reference, so it must outlive the router.
 */
#include "web/routes.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "http/http_reply.h"
#include "common/settings.h"
#include "web/accounts_directory.h"
#include "web/api_domains.h"
#include "web/api_feeds.h"
#include "web/api_moderation.h"
#include "web/api_operator.h"
#include "web/api_publish.h"
#include "web/api_search.h"
#include "web/api_stats.h"
#include "web/bot_page.h"
#include "web/dashboard_page.h"
#include "web/health.h"
#include "web/request_checks.h"
#include "web/short_link_redirect.h"
#include "web/websub_callback.h"
#include "http/static_files.h"

namespace web {

namespace {

// The Host header's name, its port dropped.
std::string hostName(const common::Request& req) {
  std::string host = req.get_header_value("Host");
  // Without a port, find gives npos, the largest size_t, so min keeps the whole name;
  // "localhost:8080" is cut to "localhost".
  host.resize(std::min(host.size(), host.find(':')));
  return host;
}

// Used both by the root handler and by the fast path registered with it, so that the two agree on
// which hosts serve short links.
bool onShortLinkHost(const std::string& host) {
  const auto& settings = common::Settings::Get();
  return host == settings.shortLinkHost || host == settings.shortLinkHostLocal();
}

// An endpoint on the crawler's shared state, or on its database only.
class Endpoint {
 public:
  using OnCrawler = void (*)(core::Crawler&, const common::Request&, common::Response&);
  using OnDatabase = void (*)(storage::DB&, const common::Request&, common::Response&);
  // The constructors are left implicit so that a route table entry can name a handler of either
  // signature and have it converted. Each sets one pointer and leaves the other null, which is
  // what the call operator relies on when it tests just the first.
  Endpoint(OnCrawler f) : onCrawler_(f) {}
  Endpoint(OnDatabase f) : onDatabase_(f) {}
  void operator()(core::Crawler& c, const common::Request& req, common::Response& res) const {
    onCrawler_ ? onCrawler_(c, req, res) : onDatabase_(*c.db, req, res);
  }

 private:
  OnCrawler onCrawler_ = nullptr;
  OnDatabase onDatabase_ = nullptr;
};

}  // namespace

void handleRoot(core::Crawler& c, const common::Request& req, common::Response& res) {
  const auto& settings = common::Settings::Get();
  std::string host = hostName(req);
  // Comes before any test of the path: on the short-link host "/bot" is a code to look up, not the
  // bot page.
  if (onShortLinkHost(host)) return handleRedirect(c, req, res);
  bool serviceDomain = host == settings.serviceDomain || host == settings.serviceDomainLocal();
  if (serviceDomain && (req.path == "/" || req.path.empty())) return handleAccountsDirectory(c, req, res);
  if (serviceDomain && req.path == "/bot") return handleBotPage(c, req, res);
  // The service domain's "/" has been answered above, so this redirect serves the remaining host
  // names.
  if (req.path == "/") return res.set_redirect("/dashboard", 302);
  common::httpError(res, 404, "404 page not found");
}

// signIn is read only during this call: its guard is applied here and the wrapped handlers are
// what the router receives. What those handlers refer to must still live as long as the router.
void registerRoutes(Router& router, core::Crawler& c, const SignIn* signIn) {
  auto bound = [&c](Endpoint endpoint) -> Handler {
    return [&c, endpoint](const common::Request& req, common::Response& res) { endpoint(c, req, res); };
  };
  // Endpoints that need only the database.
  using DBEndpoint = void (*)(storage::DB&, const common::Request&, common::Response&);
  // Gives a database endpoint the crawler signature, because checked calls whatever it wraps with
  // the crawler.
  auto onDB = [](DBEndpoint endpoint) {
    return [endpoint](core::Crawler& c, const common::Request& req, common::Response& res) {
      endpoint(*c.db, req, res);
    };
  };
  // The API's parameters are checked before any endpoint queries with them.
  auto checked = [&c](auto endpoint) -> Handler {
    return [&c, endpoint](const common::Request& req, common::Response& res) {
      // Three outcomes: an error means the check itself could not be made (500), a non-empty text
      // is the client's mistake (400), and an empty text lets the endpoint run. With limit=-5 the
      // endpoint is not called and the answer is 400 "limit parameter must not be negative".
      auto bad = badParameters(c, req);
      if (!bad) return common::httpError(res, 500, bad.error());
      if (!bad->empty()) return common::httpError(res, 400, *bad);
      endpoint(c, req, res);
    };
  };
  // Exact paths, so they answer on every host name before the root handler's short-link lookup.
  router.handle("/healthz", handleHealthz);
  router.handle("/readyz", bound(handleReadyz));
  if (signIn) {
    // These go in without guard or parameter checks, since a visitor has to reach them before
    // being signed in.
    for (const auto& route : signIn->routes) router.handle(route.path, route.handler, route.lane);
    const std::pair<const char*, Endpoint> guarded[] = {
        {"/dashboard", handleDashboard},
        {"/api/stats", handleAPIStats},
        {"/api/allDomains", handleAPIAllDomains},
        {"/api/domainFeeds", handleAPIDomainFeeds},
        {"/api/domainInfo", handleAPIDomainInfo},
        {"/api/feedInfo", handleAPIFeedInfo},
        {"/api/feedItems", handleAPIFeedItems},
        {"/api/tlds", handleAPITLDs},
        {"/api/tldDomains", handleAPITLDDomains},
        {"/api/revisitDomain", handleAPIRevisitDomain},
        {"/api/priorityCrawl", handleAPIPriorityCrawl},
        {"/api/checkFeed", handleAPICheckFeed},
        {"/api/domainsByStatus", handleAPIDomainsByStatus},
        {"/api/domains", handleAPIDomains},
        {"/api/feeds", handleAPIFeeds},
        {"/api/setDomainStatus", handleAPISetDomainStatus},
        {"/api/filter", handleAPIFilter},
        {"/api/enablePublish", handleAPIEnablePublish},
        {"/api/disablePublish", handleAPIDisablePublish},
        {"/api/publishEnabled", handleAPIPublishEnabled},
        {"/api/publishDenied", handleAPIPublishDenied},
        {"/api/publishCandidates", handleAPIPublishCandidates},
        {"/api/setPublishStatus", handleAPISetPublishStatus},
        {"/api/unpublishedItems", handleAPIUnpublishedItems},
        {"/api/publishFailures", handleAPIPublishFailures},
        {"/api/pdsHosts", handleAPIPdsHosts},
        {"/api/retryItem", handleAPIRetryItem},
        {"/api/testPublish", handleAPITestPublish},
        {"/api/deriveHandle", handleAPIDeriveHandle},
        {"/api/publishFeed", handleAPIPublishFeed},
        {"/api/createAccount", handleAPICreateAccount},
        {"/api/publishFeedFull", handleAPIPublishFeedFull},
        {"/api/updateProfile", handleAPIUpdateProfile},
        {"/api/languages", handleAPILanguages},
        {"/api/denyDomain", handleAPIDenyDomain},
        {"/api/undenyDomain", handleAPIUndenyDomain},
        {"/api/dropDomain", handleAPIDropDomain},
        {"/api/tldStats", handleAPITLDStats},
        {"/api/resetAllPublishing", handleAPIResetAllPublishing},
        {"/api/refreshProfiles", handleAPIRefreshProfiles},
        {"/api/importOpml", handleAPIImportOpml},
    };
    // Those that wait on the PDS, on a crawl or on a feed's site run apart from the others.
    const std::set<std::string_view> longRunning = {
        "/api/priorityCrawl", "/api/checkFeed",       "/api/testPublish",   "/api/publishFeed",
        "/api/createAccount", "/api/publishFeedFull", "/api/updateProfile", "/api/refreshProfiles",
        "/api/denyDomain",    "/api/undenyDomain",    "/api/dropDomain",    "/api/enablePublish",
        "/api/disablePublish", "/api/resetAllPublishing"};
    // The lookup compares the path's text, so a path must be spelled alike in both lists. One
    // named only in longRunning registers nothing, and a slow endpoint left out of it shares
    // Lane::Request with the quick ones.
    for (auto [path, endpoint] : guarded)
      router.handle(path, signIn->guard(checked(endpoint)), longRunning.contains(path) ? Lane::Long : Lane::Request);
    const std::pair<const char*, DBEndpoint> guardedOnDB[] = {
        {"/api/search", handleAPISearch},
        {"/api/searchDomains", handleAPISearchDomains},
        {"/api/searchStats", handleAPISearchStats},
        {"/api/feedsByStatus", handleAPIFeedsByStatus},
        {"/api/feeds", handleAPIFeeds},
        {"/api/languages", handleAPILanguages},
        {"/api/tldStats", handleAPITLDStats},
        {"/api/statsHistory", handleAPIStatsHistory},
        {"/api/feedChecks", handleAPIFeedChecks},
        {"/api/opml", handleAPIOpml},
    };
    // One layer more than above: onDB adapts the endpoint, checked puts the parameter checks
    // before it, and the guard stays outermost.
    for (auto [path, endpoint] : guardedOnDB) router.handle(path, signIn->guard(checked(onDB(endpoint))));
  }
  // The last argument tries to answer from memory and returns true only when it has written the
  // redirect. On other hosts the && stops before any lookup, and a miss leaves the response
  // untouched, so handleRoot can still answer in full from the table.
  router.handle("/", bound(handleRoot), Lane::Request,
                [&c](const common::Request& req, common::Response& res) {
                  return onShortLinkHost(hostName(req)) && redirectFromMemory(c, req, res);
                });
  router.handle("/static/", StaticFiles("static", "/static/"));
  // Hubs reach the callback without signing in; it checks what they send itself.
  auto websubConfig = std::make_shared<const std::optional<websub::SubscriberConfig>>(websub::LoadSubscriberConfig());
  // The configuration is loaded once, at registration, and the handler's shared pointer keeps it
  // alive, also across copies of the handler. An empty optional is passed on as a null pointer,
  // which the callback answers with 404.
  router.handle("/websub/", [&c, websubConfig](const common::Request& req, common::Response& res) {
    handleWebSubCallback(c, *websubConfig ? &**websubConfig : nullptr, req, res);
  });
}

}  // namespace web
