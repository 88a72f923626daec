#pragma once

#include <memory>
#include <string>

namespace support {

// A socket listening on 127.0.0.1 at a port of the kernel's choosing, which goes into `port`.
int ListenOnLoopback(int& port);

// A local server on 127.0.0.1 and a port the system picks that answers every HTTP request
// with the same bytes, written as given, and then closes the connection cleanly: replies no
// real server writes (cut bodies, false lengths, odd status lines). A connection that does
// not start with a request (a TLS handshake) is closed at once. One connection at a time.
class RawServer {
 public:
  explicit RawServer(std::string reply = "");
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // The bytes of the replies from now on.
  void answer(std::string reply);
  int port() const;
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path = "/") const;
  // Requests answered so far.
  int answered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
