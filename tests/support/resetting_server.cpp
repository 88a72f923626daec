/*
 * Accepts TLS connections, reads a first piece of the request and then breaks the connection with
 * a reset. One thread serves the connections in turn, using the context and listener that the
 * constructor prepared before starting it; the destructor stops that thread before freeing either.
 */
#include "support/resetting_server.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/raw_server.h"

namespace support {

struct ResettingServer::Impl {
  int listener = -1;
  int port = 0;
  SSL_CTX* context = nullptr;
  std::atomic<int> resets{0};
  std::atomic<bool> stopping{false};
  std::thread thread;

  void serve() {
    while (!stopping) {
      pollfd waiting{listener, POLLIN, 0};
      if (poll(&waiting, 1, 50) != 1) continue;
      int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      // Bounds each blocking read at 5 seconds, so a silent client can't hold the thread and the
      // destructor's join for good.
      timeval limit{5, 0};
      setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* tls = SSL_new(context);
      SSL_set_fd(tls, connection);
      char buffer[4096];
      // Counted before the reset goes out, so a client that has seen it finds it in resets();
      // failed handshakes are reset too, but not counted.
      if (SSL_accept(tls) == 1 && SSL_read(tls, buffer, sizeof buffer) > 0) resets += 1;
      // Closing with linger 0 sends a reset instead of the end of the stream.
      linger abort{1, 0};
      setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      // SSL_free leaves a descriptor given by SSL_set_fd open and sends no closing alert, so the
      // close below is what ends the connection.
      SSL_free(tls);
      close(connection);
    }
  }
};

ResettingServer::ResettingServer(const TestCa& ca) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.context = SSL_CTX_new(TLS_server_method());
  ca.Serve(*s.context);
  s.listener = ListenOnLoopback(s.port);
  s.thread = std::thread([&s] { s.serve(); });
}

ResettingServer::~ResettingServer() {
  impl_->stopping = true;
  impl_->thread.join();
  close(impl_->listener);
  SSL_CTX_free(impl_->context);
}

int ResettingServer::port() const { return impl_->port; }

int ResettingServer::resets() const { return impl_->resets.load(); }

}  // namespace support
