#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace support {

// A proxy on a local port in front of a PDS. Every request is recorded and passed on, except
// while a window of refusals is open: then the limited method is answered as the reference
// PDS answers a spent rate limit (429, RateLimit-Limit, RateLimit-Remaining: 0,
// RateLimit-Reset: the window's end in Unix seconds, RateLimit-Policy: 30;w=300, body
// {"error":"RateLimitExceeded"}, no Retry-After).
class RateLimitProxy {
 public:
  explicit RateLimitProxy(std::string upstream);  // "http://127.0.0.1:<port>"
  ~RateLimitProxy();
  RateLimitProxy(const RateLimitProxy&) = delete;
  RateLimitProxy& operator=(const RateLimitProxy&) = delete;

  std::string url() const;
  // From now until the next whole second after `length`, requests of the XRPC method
  // methodId are refused (each method has a window of its own); gives the window's end.
  std::chrono::system_clock::time_point limit(const std::string& methodId, std::chrono::seconds length);
  // What reached the proxy, refused or passed on, in order.
  std::vector<ServedRequest> requests() const;
  // The requests of one XRPC method.
  std::vector<ServedRequest> calls(const std::string& methodId) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
