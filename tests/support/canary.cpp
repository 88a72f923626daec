/*
 * Listens on one port across several addresses and counts the connections that arrive, closing
 * each without reading or writing a byte. The constructor binds the sockets and then starts a
 * thread that polls them. The destructor wakes that thread through an eventfd and joins it before
 * closing the descriptors it polls.
 */
#include "support/canary.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace support {

namespace {

// A listening socket on address:port; -1 when that cannot be bound.
int listenOn(const std::string& address, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (address.find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(uint16_t(port));
    // inet_pton takes numeric addresses only, so a host name such as "localhost" yields -1.
    if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) return -1;
    length = sizeof in;
  } else {
    family = AF_INET6;
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(uint16_t(port));
    if (inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) != 1) return -1;
    length = sizeof in6;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

}  // namespace

Canary::Canary(std::vector<std::string> addresses) {
  // The first address picks the port; another program may hold it on the others, so a few
  // ports are tried.
  for (int attempt = 0; attempt < 20 && listeners_.size() != addresses.size(); ++attempt) {
    for (int fd : listeners_) close(fd);
    listeners_.clear();
    for (const std::string& address : addresses) {
      // Port 0 lets the kernel choose for the first address. If it gives 40001, the second must
      // bind 40001 too; if that fails, the next attempt closes everything and starts from a new
      // port.
      int fd = listenOn(address, listeners_.empty() ? 0 : port_);
      if (fd < 0) break;
      if (listeners_.empty()) port_ = portOf(fd);
      listeners_.push_back(fd);
    }
    if (listeners_.size() != addresses.size()) port_ = 0;
  }
  if (listeners_.size() != addresses.size()) throw std::runtime_error("canary: cannot listen on every address");
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

Canary::~Canary() {
  // An eventfd takes an 8-byte integer, and a nonzero one makes it readable, which ends the poll.
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  thread_.join();
  for (int fd : listeners_) close(fd);
  close(wake_);
}

void Canary::run() {
  std::vector<pollfd> fds;
  for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wake_, POLLIN, 0});
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // The eventfd was pushed last. Checking it first means connections still queued at shutdown go
    // uncounted.
    if (fds.back().revents) return;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Takes one connection per round; poll reports the listener again while more are queued.
      int conn = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      connections_.fetch_add(1);
      close(conn);
    }
  }
}

}  // namespace support
