#pragma once

#include <memory>

#include "support/http_server.h"

namespace support {

// A local HTTPS server on 127.0.0.1 and a port the system picks that completes the TLS
// handshake (with a certificate of `ca` for the name asked for), takes the request and then
// resets the connection: the client has connected and gets no reply, "Connection reset by
// peer", as from a site whose https port is held by a broken proxy. One connection at a time.
class ResettingServer {
 public:
  explicit ResettingServer(const TestCa& ca);
  ~ResettingServer();
  ResettingServer(const ResettingServer&) = delete;
  ResettingServer& operator=(const ResettingServer&) = delete;

  int port() const;
  // Connections reset after their request arrived.
  int resets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
