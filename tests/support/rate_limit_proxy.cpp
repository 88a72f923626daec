/*
 * Forwards HTTP requests to an upstream server and can refuse chosen methods for a time. Each
 * request arrives at Impl::serve through the server's onOther handler, which first looks for an
 * open window under the method's name and then either answers 429 itself or repeats the request
 * upstream. limit() writes the windows from the test's thread while serve reads them, so both hold
 * mu. The record of requests is the HttpServer's own, and calls() filters it by path.
 */
#include "support/rate_limit_proxy.h"

#include <httplib.h>

#include <strings.h>

#include <map>
#include <mutex>

namespace support {

namespace {

bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

struct RateLimitProxy::Impl {
  std::string upstream;
  HttpServer server;
  mutable std::mutex mu;
  std::map<std::string, int64_t> windows;  // refused methods and their window's end, Unix seconds

  void serve(const ServedRequest& in, Reply& out) {
    // The last path segment names the method: "/xrpc/a.b.c" gives "a.b.c", the same key that
    // limit() stores.
    const std::string method = in.path.substr(in.path.rfind('/') + 1);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    {
      // The lock ends with this block, so a slow upstream can't hold up limit() or other requests.
      std::lock_guard lock(mu);
      const auto window = windows.find(method);
      // The end itself is outside the window: with an end of 1000, second 999 is refused and
      // second 1000 passes.
      if (window != windows.end() && now < window->second) {
        out.status = 429;
        out.headers = {{"Content-Type", "application/json; charset=utf-8"},
                       {"RateLimit-Limit", "30"},
                       {"RateLimit-Remaining", "0"},
                       {"RateLimit-Reset", std::to_string(window->second)},
                       {"RateLimit-Policy", "30;w=300"}};
        out.body = R"({"error":"RateLimitExceeded","message":"Rate Limit Exceeded"})";
        return;
      }
    }
    httplib::Client client(upstream);
    client.set_read_timeout(30, 0);
    httplib::Headers headers;
    for (const auto& [name, value] : in.headers) {
      // The client below takes and undoes the encodings itself.
      if (sameName(name, "Host") || sameName(name, "Content-Length") || sameName(name, "Accept-Encoding")) continue;
      headers.emplace(name, value);
    }
    const std::string contentType = in.header("Content-Type");
    httplib::Result answer = in.method == "POST"
                                 ? client.Post(in.target, headers, in.body, contentType.empty() ? "application/octet-stream" : contentType)
                                 : client.Get(in.target, headers);
    if (!answer) {
      // No answer at all from upstream becomes a 502, distinct from an error status that upstream
      // sent.
      out.status = 502;
      return;
    }
    out.status = answer->status;
    for (const auto& [name, value] : answer->headers) {
      // These describe the upstream's transfer, not answer->body, which the client has already
      // unpacked.
      if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding") ||
          sameName(name, "Content-Encoding") || sameName(name, "Connection"))
        continue;
      out.headers.emplace_back(name, value);
    }
    out.body = answer->body;
  }
};

RateLimitProxy::RateLimitProxy(std::string upstream) : impl_(std::make_unique<Impl>()) {
  impl_->upstream = std::move(upstream);
  impl_->server.onOther([impl = impl_.get()](const ServedRequest& in, Reply& out) { impl->serve(in, out); });
}

RateLimitProxy::~RateLimitProxy() = default;

std::string RateLimitProxy::url() const {
  return impl_->server.url("");
}

std::chrono::system_clock::time_point RateLimitProxy::limit(const std::string& methodId, std::chrono::seconds length) {
  // Rounded up because RateLimit-Reset carries whole seconds: 5 s from 100.4 is 105.4, so the
  // window ends at 106.
  const auto end = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now() + length);
  std::lock_guard lock(impl_->mu);
  impl_->windows[methodId] = end.time_since_epoch().count();
  return end;
}

std::vector<ServedRequest> RateLimitProxy::requests() const { return impl_->server.requests(); }

std::vector<ServedRequest> RateLimitProxy::calls(const std::string& methodId) const {
  std::vector<ServedRequest> found;
  for (ServedRequest& r : requests())
    if (r.path == "/xrpc/" + methodId) found.push_back(std::move(r));
  return found;
}

}  // namespace support
