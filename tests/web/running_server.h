#pragma once

#include <httplib.h>

#include <thread>

#include "web/listener.h"
#include "web/router.h"

namespace webtest {

// A router served by the service's own listener set-up on 127.0.0.1 and a port the system
// picks; stopped when it goes.
class RunningServer {
 public:
  explicit RunningServer(const web::Router& router) {
    web::serveWith(server_, router);
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~RunningServer() {
    server_.stop();
    serving_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  int port() const { return port_; }
  // A client that sends every path exactly as written.
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_url_encode(false);
    return client;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

}  // namespace webtest
