#include "web/short_link_redirect.h"

#include <string>

#include "http/http_reply.h"
#include "common/service_metrics.h"
#include "node/crawler.h"
#include "links/short_link_store.h"
#include "publish/shortener.h"
#include "publish/web_uri.h"
#include "storage/db.h"

namespace web {

namespace {

// "/abc" gives "abc", and "/" gives the empty code.
std::string codeOf(const common::Request& req) { return req.path.starts_with('/') ? req.path.substr(1) : req.path; }

}  // namespace

bool redirectFromMemory(core::Crawler& c, const common::Request& req, common::Response& res) {
  std::string code = codeOf(req);
  auto url = c.shortLinks.find(code);
  if (!url) return false;
  common::metrics::Service().shortLinks.With({"redirected"}).Inc();
  publish::RecordClick(c, code, req);
  // Location is ASCII: a link stored with spaces or non-ASCII bytes goes out percent-encoded.
  res.set_redirect(publish::WebURI(*url), 302);
  return true;
}

void handleRedirect(core::Crawler& c, const common::Request& req, common::Response& res) {
  if (redirectFromMemory(c, req, res)) return;
  std::string code = codeOf(req);
  if (code.empty()) return common::httpError(res, 404, "404 page not found");
  auto url = core::originalURLOf(*c.db, code);
  // A link that may well exist is not denied while the database cannot say.
  if (!url) return common::httpError(res, 503, "database unavailable");
  // A link stored before only web links were shortened is not followed: a Location of
  // javascript: or data: would run or show on the service's own short-link host.
  const bool servable = *url && publish::IsWebLink(**url);
  common::metrics::Service().shortLinks.With({servable ? "redirected" : "not_found"}).Inc();
  if (!servable) return common::httpError(res, 404, "404 page not found");
  c.shortLinks.put(code, **url);
  publish::RecordClick(c, code, req);
  res.set_redirect(publish::WebURI(**url), 302);
}

}  // namespace web
