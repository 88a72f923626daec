#pragma once

#include <httplib.h>

#include "http/listener.h"
#include "http/router.h"

namespace webtest {

// A router served by the service's own listener on 127.0.0.1 and a port the system picks;
// stopped when it goes.
class RunningServer {
 public:
  explicit RunningServer(const web::Router& router, web::ListenerLimits limits = web::ListenerLimits::FromSettings())
      : listener_(router, limits) {
    auto port = listener_.start("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().message);
    port_ = *port;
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
  web::Listener listener_;
  int port_ = 0;
};

}  // namespace webtest
