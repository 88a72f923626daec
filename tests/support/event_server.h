#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/http_server.h"

namespace support {

// A local web server for load: thousands of connections at once on a few threads, each with
// an epoll set and a listening socket of its own on one port (SO_REUSEPORT), so that the
// server keeps up with the client under test. Requests are routed by nobody: one handler
// answers all of them, on the server's threads, and must be quick. Its reply goes out
// `delay` after the request came in, without holding a thread; a handler that returns false
// leaves the request unanswered and the connection open until the client gives up.
// Connections are kept alive as HTTP/1.1 clients expect. Nothing is recorded.
class EventServer {
 public:
  using Handler = std::function<bool(const ServedRequest&, Reply&)>;
  struct Options {
    const TestCa* ca = nullptr;  // HTTPS with certificates from this CA; plain HTTP without
    std::string address = "127.0.0.1";
    int port = 0;  // 0: one the system picks
    int threads = 4;
    std::chrono::milliseconds delay{0};
  };

  EventServer(Options options, Handler handler);
  // Stops the threads and closes every connection.
  ~EventServer();
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  int port() const;
  // Requests received whose reply has not gone out yet: held back, or never to be answered
  // while their connection stays open.
  int64_t requestsBeingAnswered() const;
  // ":443:127.0.0.1:<port>" or ":80:127.0.0.1:<port>", as HttpServer::connectTo.
  std::string connectTo() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
