/*
 * Sends fixed bytes in answer to whatever HTTP request comes in. The constructor opens the
 * listener and then starts one thread, which accepts a connection, reads the request head, copies
 * the current reply and writes it out before taking the next connection. answer() may swap the
 * reply meanwhile, so mu guards it, while the counter and the stop flag are atomics.
 */
#include "support/raw_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace support {

struct RawServer::Impl {
  int listener = -1;
  int port = 0;
  std::mutex mu;
  std::string reply;
  std::atomic<int> answered{0};
  std::atomic<bool> stopping{false};
  std::thread thread;

  // Reads the request head; false when the peer sends something else or nothing.
  static bool readHead(int connection) {
    std::string seen;
    char buffer[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
      pollfd waiting{connection, POLLIN, 0};
      // A peer that stays silent for 5 seconds is given up, since it would block the only serving
      // thread.
      if (poll(&waiting, 1, 5000) != 1) return false;
      ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
      // Methods start with a letter, 'A' being 65, while a TLS handshake record starts with byte
      // 22 and is turned away at once.
      if (!seen.empty() && static_cast<unsigned char>(seen[0]) < 'A') return false;  // not a request line
    }
    return true;
  }

  void serve() {
    while (!stopping) {
      pollfd waiting{listener, POLLIN, 0};
      // The short wait lets the loop notice stopping within about 50 ms when no one connects.
      if (poll(&waiting, 1, 50) != 1) continue;
      int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      if (readHead(connection)) {
        std::string bytes;
        {
          std::lock_guard lock(mu);
          bytes = reply;
        }
        for (std::size_t sent = 0; sent < bytes.size();) {
          ssize_t n = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        // Counted before the stream is ended, so a client that has read to the end finds its
        // request included.
        answered += 1;
        shutdown(connection, SHUT_WR);  // a clean end of the stream, as a finished server sends
      }
      close(connection);
    }
  }
};

int ListenOnLoopback(int& port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, which makes the kernel pick a free one; getsockname then reads it
  // back.
  bind(listener, reinterpret_cast<sockaddr*>(&address), length);
  listen(listener, 16);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

RawServer::RawServer(std::string reply) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.reply = std::move(reply);
  s.listener = ListenOnLoopback(s.port);
  s.thread = std::thread([&s] { s.serve(); });
}

RawServer::~RawServer() {
  impl_->stopping = true;
  // The thread polls the listener, so it must have ended before the descriptor is closed.
  impl_->thread.join();
  close(impl_->listener);
}

void RawServer::answer(std::string reply) {
  std::lock_guard lock(impl_->mu);
  impl_->reply = std::move(reply);
}

int RawServer::port() const { return impl_->port; }

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int RawServer::answered() const { return impl_->answered.load(); }

}  // namespace support
