#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "http/router.h"

namespace web {

// Limits of the service's one listener. Connections cost no thread: a few event loops (one
// per core, up to 4) read and write them all, and handlers run on three bounded worker pools (Lane), so
// idle, slow and hostile clients cannot hold the public short links up.
struct ListenerLimits {
  std::size_t maxHeadBytes;           // request line and headers; larger: 431
  std::size_t maxHeaderLines;         // more: 431
  std::size_t maxBodyBytes;           // larger: 413, refused before the body is read
  std::chrono::seconds headTimeout;   // to receive a whole request head
  std::chrono::seconds idleTimeout;   // silence allowed on a connection
  std::size_t maxConnections;         // open at once
  std::size_t maxClientConnections;   // open at once from one client address
  std::size_t requestThreads = 16;    // the ordinary requests' workers; more than the database pool's connections
  std::size_t requestQueue = 512;     // ordinary requests waiting for one; more: 503
  std::size_t longThreads = 4;        // the long requests' workers
  std::size_t longQueue = 8;          // long requests waiting; more: 503
  std::size_t signInThreads = 4;      // the sign-in steps' workers
  std::size_t signInQueue = 8;        // sign-in steps waiting; more: 503

  // The limits the settings (WEB_*) give.
  static ListenerLimits FromSettings();
};

// Serves a router on one address, on threads of its own, until it is stopped or goes.
class Listener {
 public:
  explicit Listener(const Router& router, ListenerLimits limits = ListenerLimits::FromSettings());
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `host`:`port` (0: a free port) as the only listener on it and starts serving;
  // gives the port bound, or the failure as "listen tcp host:port: reason".
  common::Result<int> start(const std::string& host, int port);
  // Returns when the listener has been stopped, or when `stop` asks for it.
  void wait(std::stop_token stop);
  // Stops serving: no new connections, running handlers end, open connections close.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
