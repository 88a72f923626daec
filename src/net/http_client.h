#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/byte_budget.h"
#include "common/error.h"
#include "common/time.h"

namespace common::http {

// Header fields in the order they are sent or were received; names keep their spelling.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::optional<BasicAuth> basicAuth;
  // 0 reads the whole body. Beyond maxBody bytes the body is cut there and reading stops,
  // or, with failOverLimit, the request fails.
  std::size_t maxBody = 0;
  bool failOverLimit = false;
  // A final reply whose body broke off (time limit, size limit, lost connection) is handed
  // back with Response::readError set instead of failing the request, for callers that
  // treat "no reply" and "unreadable reply" differently.
  bool keepReadError = false;
  // Bytes of BodyBudget() taken per body byte: more than 1 for a body that is kept while a
  // larger form of it is built from it (a parsed feed).
  std::size_t budgetFactor = 1;
  // The address is one the operator configured (the PDS, the TLD list, the favicon service,
  // the identity resolvers): it and its redirects are reached wherever they lead. Every other
  // request connects only to public addresses, at every hop (see destination_guard.h).
  bool operatorEndpoint = false;
};

struct Response {
  int status = 0;
  std::string statusText;  // code and reason phrase, e.g. "404 Not Found"
  Headers headers;
  std::string body;
  std::string url;  // the address that answered, after redirects
  std::string readError;  // with Request::keepReadError: why the body could not be read whole
  std::vector<int> redirects;  // statuses of the redirects followed to get here, in order
  // The body's share of BodyBudget(), given back when the last copy of the response goes.
  std::shared_ptr<const void> bodyReservation;

  // The first value of a header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

// The first value of a header field, matched without regard to case; empty when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);

// When a reply's Retry-After (delay seconds or an HTTP date) asks to come back; none when
// the header is absent or unreadable. A date in the past gives `now`.
std::optional<Time> RetryAfter(const Headers& headers, const Time& now);

// The bytes of response bodies all requests of the process may hold at once
// (BODY_BUDGET_BYTES). A request takes its body's bytes before reading them, waiting while
// the budget is spent, and holds them as long as its Response lives.
ByteBudget& BodyBudget();

struct ClientOptions {
  std::chrono::milliseconds timeout{10000};  // whole exchange, redirects and body included; 0 = none
  int maxRedirects = 9;                      // redirects followed; one more fails the request
  bool followRedirects = true;               // false hands back the 3xx reply itself

  static ClientOptions WithTimeout(std::chrono::milliseconds limit) {
    ClientOptions options;
    options.timeout = limit;
    return options;
  }
};

// The service's HTTP client. Requests follow redirects the way browsers and Go's client do,
// pass through the deployment's connect-to rules and extra CA, and decode gzip unless the
// caller asked for an encoding itself. A user name and password in an address are dropped,
// never sent. Unless a request is an operator's endpoint, each connection is checked where it
// is made, on the address it is made to: one that is not public fails the request with
// "destination not allowed: <address> is a <kind> address". Errors read `Get "url": cause`.
// Safe to share between threads; each thread keeps its own connections alive between
// requests, the operator's apart from the guarded ones.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // With `couldNotConnect`, also says whether a failure came before any connection was made
  // (refused, unreachable, no TLS session), as opposed to one after the server was reached.
  Result<Response> Do(const Request& request, bool* couldNotConnect = nullptr) const;

  Result<Response> Get(std::string url, Headers headers = {}) const;
  Result<Response> Head(std::string url, Headers headers = {}) const;
  Result<Response> Post(std::string url, std::string contentType, std::string body, Headers headers = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace common::http
