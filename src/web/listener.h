#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <ctime>

#include "web/router.h"

namespace web {

// Limits of the service's one listener. Every connection holds a thread of the pool while it
// is open, also between requests, so idle and stalled clients must give theirs back before the
// pool runs dry for the public short links; the figures stay generous for slow clients and
// leave room for the requests that run for minutes (a priority crawl, manual publishing).
inline constexpr std::chrono::seconds kReadTimeout{30};    // longest wait for more of a request
inline constexpr std::chrono::seconds kWriteTimeout{60};   // longest wait while sending a reply
inline constexpr std::time_t kKeepAliveSeconds = 30;       // idle time allowed between requests
inline constexpr std::size_t kKeepAliveRequests = 100;     // requests on one connection
inline constexpr std::size_t kServerThreads = 128;         // connections served at once
inline constexpr std::size_t kMaxRequestBody = 1 << 20;    // no handler reads a body

// Puts the limits and the thread pool on `server`, makes its port its own (a port another
// listener holds cannot be bound), and hands every request to `router`, whatever its method.
// `router` must outlive the server.
void serveWith(httplib::Server& server, const Router& router);

}  // namespace web
