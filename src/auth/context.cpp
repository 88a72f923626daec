/*
 * Fixes a step's end on the steady clock, which changes to the system time do not move, and
 * measures each request against it. Requests made one after another through the same Context
 * therefore share one shrinking allowance.
 */
#include "auth/context.h"

#include <cctype>

namespace auth {

namespace {

// "GET" → "Get", as the HTTP client names a request in its errors.
std::string methodName(const std::string& method) {
  std::string out;
  for (char c : method) out += char(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty()) out[0] = char(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

Context Context::WithTimeout(std::chrono::milliseconds limit) {
  return Context{std::chrono::steady_clock::now() + limit};
}

common::Result<common::http::Response> Context::Do(common::http::ClientOptions options,
                                                   const common::http::Request& request) const {
  if (deadline) {
    // Rounding up keeps 0.4 ms as 1 ms; rounding down would give 0, which the options treat as
    // unset.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return common::fail(methodName(request.method) + " \"" + request.url + "\": context deadline exceeded");
    // A client limit of 10 s with 4 s left becomes 4 s; a shorter client limit stays.
    if (options.timeout.count() == 0 || options.timeout > left) options.timeout = left;
  }
  return common::http::Client(options).Do(request);
}

}  // namespace auth
