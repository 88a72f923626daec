#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_message.h"

namespace web {

using Handler = std::function<void(const common::Request&, common::Response&)>;
// A first try on the listener's own thread, for answers that need neither the database nor
// any other wait (a short link held in memory); false passes the request on to the handler.
using InlineHandler = std::function<bool(const common::Request&, common::Response&)>;

// Which of the listener's worker pools runs a handler: the one for ordinary requests, the
// small one for those that take minutes (a priority crawl, manual publishing, a feed check),
// or the small one of the sign-in steps, which wait on outside servers anyone can name, so
// that neither ever holds the others up.
enum class Lane { Request, Long, SignIn };

// The service's path router, in the manner of a platform's default multiplexer. A pattern is
// an exact path or, when it ends in "/", every path below it; "/" thus takes whatever no
// other pattern claims, and the longest pattern wins. Patterns carry no method and no host.
// A path that is not in clean form ("." or ".." segments, doubled slashes) is answered with
// 301 to its clean form before any handler sees it, so no handler is reached through "..";
// a path that lacks only the final slash of a subtree pattern ("/static") is answered with
// 301 to that pattern.
class Router {
 public:
  void handle(std::string pattern, Handler handler, Lane lane = Lane::Request, InlineHandler first = nullptr);

  // The handler still to run for a request, on which lane, and the pattern it answers for.
  struct Pending {
    const Handler* handler;
    Lane lane;
    std::string_view route;
  };
  // Answers what needs no handler (the redirects to clean paths, 404 "404 page not found"
  // without a matching pattern, a route's inline answer) and gives nothing; else the
  // handler that is still to run, whose reply is then handed to finished().
  std::optional<Pending> begin(const common::Request& req, common::Response& res) const;
  // Counts a reply by the pattern that answered it (a name in parentheses for the router's
  // own replies) and its status code.
  static void finished(std::string_view route, const common::Response& res);
  // Answers one request on the caller's thread.
  void dispatch(const common::Request& req, common::Response& res) const;

 private:
  struct Route {
    Handler handler;
    Lane lane;
    InlineHandler first;
  };
  const std::pair<const std::string, Route>* find(std::string_view path) const;

  std::map<std::string, Route, std::less<>> exact_;
  std::vector<std::string> subtrees_;  // longest pattern first
};

// The clean form of a request path: rooted, no "." or ".." segments, no doubled slashes,
// a final slash kept ("/a/./b/../c/" → "/a/c/", "/a/.." → "/", "" → "/").
std::string cleanPath(std::string_view path);

// A decoded path as it goes into a URL: every byte except the unreserved ones, "/" and the
// sub-delimiters allowed in a path is percent-encoded.
std::string escapePath(std::string_view path);

}  // namespace web
