#pragma once

#include "common/http_message.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

using Handler = std::function<void(const common::Request&, common::Response&)>;

// The service's path router, in the manner of a platform's default multiplexer. A pattern is
// an exact path or, when it ends in "/", every path below it; "/" thus takes whatever no
// other pattern claims, and the longest pattern wins. Patterns carry no method and no host.
// A path that is not in clean form ("." or ".." segments, doubled slashes) is answered with
// 301 to its clean form before any handler sees it, so no handler is reached through "..";
// a path that lacks only the final slash of a subtree pattern ("/static") is answered with
// 301 to that pattern.
class Router {
 public:
  void handle(std::string pattern, Handler handler);
  // Answers one request; without a matching pattern, 404 "404 page not found".
  void dispatch(const common::Request& req, common::Response& res) const;

 private:
  const Handler* find(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> exact_;
  std::vector<std::pair<std::string, Handler>> subtrees_;  // longest pattern first
};

// The clean form of a request path: rooted, no "." or ".." segments, no doubled slashes,
// a final slash kept ("/a/./b/../c/" → "/a/c/", "/a/.." → "/", "" → "/").
std::string cleanPath(std::string_view path);

// A decoded path as it goes into a URL: every byte except the unreserved ones, "/" and the
// sub-delimiters allowed in a path is percent-encoded.
std::string escapePath(std::string_view path);

}  // namespace web
