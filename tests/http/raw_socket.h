#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace webtest {

// A connected socket from `source` (any 127.0.0.0/8 address) to the server; closed when it goes.
struct Socket {
  int fd = -1;
  // Bytes read past the reply last returned: pipelined replies may arrive in one read.
  mutable std::string pending;
  Socket(int port, const char* source = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view data) const {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }
  // One reply: its head and the Content-Length bytes behind it, or what came before the
  // peer closed or `wait` ran out.
  std::string receive(std::chrono::milliseconds wait) const {
    std::string& got = pending;
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (size_t end = got.find("\r\n\r\n"); end != std::string::npos) {
        size_t at = got.find("Content-Length: ");
        size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
        if (got.size() >= end + 4 + length) {
          std::string reply = got.substr(0, end + 4 + length);
          got.erase(0, end + 4 + length);
          return reply;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::exchange(got, {});
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::exchange(got, {});
      got.append(buf, size_t(n));
    }
  }
  // Whether the server closed the connection within `wait`.
  bool closedWithin(std::chrono::milliseconds wait) const {
    auto until = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }
};

}  // namespace webtest
