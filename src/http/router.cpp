/*
 * Maps request paths to handlers and counts every reply. handle fills an exact map and a list of
 * subtree patterns; begin cleans the path, looks it up and either settles the request itself or
 * gives the handler still to run. The in-flight gauge rises in begin and falls in finished, so
 * each request needs exactly one finished call: begin makes it when it gives nothing, otherwise
 * whoever runs the handler does, as dispatch shows.
 */
#include "http/router.h"

#include <algorithm>
#include <vector>

#include "http/http_reply.h"
#include "common/service_metrics.h"

namespace web {

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/a/../../b" becomes "/b".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  std::string out;
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  // A final slash stays: it names a directory.
  if (out.empty() || path.ends_with('/')) out += '/';
  return out;
}

// The "%" is encoded too, so a decoded "/a%b" goes out as "/a%25b", and a "?" as "%3F" cannot
// start a query.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : path) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(char(ch)) != std::string_view::npos;
    if (keep) {
      out += char(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

void Router::handle(std::string pattern, Handler handler, Lane lane, InlineHandler first) {
  Route route{std::move(handler), lane, std::move(first)};
  // A pattern registered again replaces its route below but keeps its one place in the list.
  if (pattern.ends_with('/') && !exact_.contains(pattern)) {
    // Inserting before the first shorter entry keeps the list sorted: "/static/" goes ahead of
    // "/", which would otherwise match first.
    auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                           [&](const std::string& entry) { return entry.size() < pattern.size(); });
    subtrees_.insert(at, pattern);
  }
  exact_.insert_or_assign(std::move(pattern), std::move(route));
}

const std::pair<const std::string, Router::Route>* Router::find(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &*it;
  for (const std::string& pattern : subtrees_) {
    if (path.starts_with(pattern)) return &*exact_.find(pattern);
  }
  return nullptr;
}

std::optional<Router::Pending> Router::begin(const common::Request& req, common::Response& res) const {
  common::metrics::Service().requestsInFlight.Add();
  std::string_view query;
  // The query keeps its "?" and its encoding as sent, so a redirect can append it unchanged.
  if (size_t mark = req.target.find('?'); mark != std::string::npos) query = std::string_view(req.target).substr(mark);
  auto redirect = [&](const std::string& path) {
    res.set_redirect(escapePath(path) + std::string(query), 301);
    finished("(redirect)", res);
    return std::nullopt;
  };

  std::string clean = cleanPath(req.path);
  if (clean != req.path) return redirect(clean);
  // An exact pattern "/static" goes before the redirect to "/static/".
  if (!exact_.contains(clean) && exact_.contains(clean + "/")) return redirect(clean + "/");
  const auto* route = find(clean);
  if (!route) {
    common::httpError(res, 404, "404 page not found");
    finished("(none)", res);
    return std::nullopt;
  }
  if (route->second.first && route->second.first(req, res)) {
    finished(route->first, res);
    return std::nullopt;
  }
  // The handler pointer and route name point into the map, so the router must outlive them and the
  // pattern must not be registered again meanwhile.
  return Pending{&route->second.handler, route->second.lane, route->first};
}

void Router::finished(std::string_view route, const common::Response& res) {
  auto& metrics = common::metrics::Service();
  // A handler that sets no status replies 200.
  metrics.httpResponses.With({route, std::to_string(res.status > 0 ? res.status : 200)}).Inc();
  metrics.requestsInFlight.Sub();
}

void Router::dispatch(const common::Request& req, common::Response& res) const {
  if (auto pending = begin(req, res)) {
    (*pending->handler)(req, res);
    finished(pending->route, res);
  }
}

}  // namespace web
