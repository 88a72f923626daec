/*
 * Serves HTTP/1.1, over TLS when a CA is given, from several lanes, each one thread with its own
 * epoll set, listener and connections. Received bytes collect in a connection's `in`; answer takes
 * one request from it, calls the handler and queues the serialized reply by due time, and release
 * later moves that reply to `out` and sends it. A lane's state belongs to its thread and has no
 * lock. The lanes share only the options, the handler, the TLS context and the atomic count of
 * requests being answered, so the handler may run on several threads at once.
 */
#include "support/event_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/file.h"
#include "common/text.h"

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 << 10;
constexpr std::size_t kMaxRequestBytes = 1 << 20;  // a request still unparsed beyond this is dropped
constexpr int kBacklog = 65535;                   // the system caps it at somaxconn

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Request line and fields up to the blank line; nullopt when they are not all in yet, an
// empty method when they cannot be read.
struct Head {
  ServedRequest request;
  std::size_t bodyLength = 0;
  bool keepAlive = true;
};

// Works on the whole buffer each time and sets `consumed` only when the blank line has arrived, so
// a caller can simply try again after more bytes.
std::optional<Head> parseHead(std::string_view text, std::size_t& consumed) {
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  consumed = end + 4;
  Head head;
  ServedRequest& r = head.request;
  // Keeps the line end of the last field, so each find in the loop below succeeds and `lines` ends
  // up empty.
  std::string_view lines = text.substr(0, end + 2);
  std::size_t eol = lines.find("\r\n");
  std::string_view first = lines.substr(0, eol);
  lines.remove_prefix(eol + 2);
  const std::size_t a = first.find(' '), b = first.rfind(' ');
  // Fewer than two spaces means no request line; the empty method makes answer close the
  // connection.
  if (a == std::string_view::npos || b == a) return head;
  r.method = std::string(first.substr(0, a));
  r.target = std::string(first.substr(a + 1, b - a - 1));
  // HTTP/1.0 closes by default and later versions stay open; a Connection field further down
  // overrides this.
  head.keepAlive = first.substr(b + 1) != "HTTP/1.0";
  const std::size_t question = r.target.find('?');
  r.path = r.target.substr(0, question);
  if (question != std::string::npos) r.query = r.target.substr(question + 1);
  while (!lines.empty()) {
    eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(common::TrimBlanks(line.substr(colon + 1)));
    if (common::EqualsIgnoreCase(name, "Host")) r.host = HostName(value);
    // A value that is not a number leaves bodyLength at 0, so no body is waited for.
    if (common::EqualsIgnoreCase(name, "Content-Length")) std::from_chars(value.data(), value.data() + value.size(), head.bodyLength);
    if (common::EqualsIgnoreCase(name, "Connection")) head.keepAlive = !common::EqualsIgnoreCase(value, "close");
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  return head;
}

std::string serialize(const ServedRequest& request, const Reply& reply, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // 204 and 304 carry neither a length nor a body. A reply to HEAD states the length its body
  // would have, say 5, and stops at the blank line.
  const bool bodiless = reply.status == 304 || reply.status == 204;
  if (!bodiless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!bodiless && request.method != "HEAD") out += reply.body;
  return out;
}

struct Connection {
  int fd = -1;
  // The system reuses descriptor numbers, so fd alone does not tell a connection from a later one;
  // the id does.
  uint64_t id = 0;
  int remotePort = 0;
  SSL* ssl = nullptr;
  bool handshaken = false;
  std::string in;
  std::string held;      // a reply waiting for its time
  std::string out;       // being sent
  bool waiting = false;  // a request is being answered (or never will be)
  bool closeAfter = false;
  uint32_t events = 0;
  std::atomic<int64_t>* answering = nullptr;  // the server's count of requests being answered

  // Counts only real changes, so repeated calls do no harm, and the destructor's call takes an
  // unanswered request out of the count.
  void setWaiting(bool now) {
    if (now != waiting) answering->fetch_add(now ? 1 : -1);
    waiting = now;
  }

  ~Connection() {
    setWaiting(false);
    // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
    // separately.
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// Names its connection by fd and id instead of a pointer, because the connection may be closed
// before the reply is due. The reversed comparison puts the earliest time on top of the priority
// queue.
struct Due {
  Clock::time_point at;
  int fd;
  uint64_t id;
  bool operator>(const Due& other) const { return at > other.at; }
};

}  // namespace

struct EventServer::Impl {
  struct Lane {
    Impl& server;
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int listener = -1;
    bool stopping = false;
    uint64_t nextId = 1;
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    std::thread thread;

    explicit Lane(Impl& s) : server(s) {}
    ~Lane() {
      // Destroying the connections lowers the server's count, so the Impl must still be alive here
      // and the lane's thread already joined.
      connections.clear();
      if (listener >= 0) ::close(listener);
      ::close(wake);
      ::close(epoll);
    }

    void watch(int fd, uint32_t events, int op) {
      epoll_event ev{};
      ev.events = events;
      ev.data.fd = fd;
      epoll_ctl(epoll, op, fd, &ev);
    }

    void setEvents(Connection& c, uint32_t events) {
      if (c.events == events) return;
      c.events = events;
      watch(c.fd, events, EPOLL_CTL_MOD);
    }

    void accept() {
      for (;;) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Takes connections until the non-blocking listener has none left. epoll is
        // level-triggered, so anything left behind is reported again.
        if (fd < 0) return;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->remotePort = ntohs(peer.sin_port);
        c->id = nextId++;
        c->answering = &server.answering;
        if (server.tls) {
          c->ssl = SSL_new(server.tls);
          SSL_set_fd(c->ssl, fd);
          SSL_set_accept_state(c->ssl);
        }
        c->events = EPOLLIN;
        watch(fd, EPOLLIN, EPOLL_CTL_ADD);
        connections[fd] = std::move(c);
      }
    }

    // Reads what has come; false when the connection is to be closed.
    bool receive(Connection& c) {
      char buffer[kReadChunk];
      if (!c.ssl) {
        for (;;) {
          const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
          if (n > 0) {
            c.in.append(buffer, std::size_t(n));
            continue;
          }
          // 0 means the client has closed its side, which ends the connection even when a reply is
          // still owed.
          return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
      }
      if (!c.handshaken) {
        const int rc = SSL_do_handshake(c.ssl);
        if (rc != 1) return wouldBlock(c, rc);
        // Reading goes on at once, since the request may have arrived together with the end of the
        // handshake.
        c.handshaken = true;
      }
      // Must read until OpenSSL wants more: bytes it has already decrypted are no longer in the
      // socket, so epoll would not report them.
      for (;;) {
        const int n = SSL_read(c.ssl, buffer, sizeof buffer);
        if (n > 0) {
          c.in.append(buffer, std::size_t(n));
          continue;
        }
        return wouldBlock(c, n);
      }
    }

    // After an OpenSSL call that did not complete: whether it only waits for the socket.
    bool wouldBlock(Connection& c, int rc) {
      const int error = SSL_get_error(c.ssl, rc);
      if (error == SSL_ERROR_WANT_READ) return true;
      if (error == SSL_ERROR_WANT_WRITE) {
        // The handshake may need to write; onEvent then calls receive again once the socket is
        // writable.
        setEvents(c, EPOLLIN | EPOLLOUT);
        return true;
      }
      return false;
    }

    // Sends what is ready; false when the connection is to be closed.
    bool send(Connection& c) {
      while (!c.out.empty()) {
        if (c.ssl) {
          if (!c.handshaken) return true;  // the handshake's own wants stand
          const int n = SSL_write(c.ssl, c.out.data(), int(c.out.size()));
          if (n <= 0) {
            const int error = SSL_get_error(c.ssl, n);
            if (error == SSL_ERROR_WANT_WRITE) setEvents(c, EPOLLIN | EPOLLOUT);
            return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ;
          }
          c.out.erase(0, std::size_t(n));
        } else {
          const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
          if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) return false;
            setEvents(c, EPOLLIN | EPOLLOUT);
            return true;
          }
          c.out.erase(0, std::size_t(n));
        }
      }
      // `waiting` guards the case where closeAfter is already set for a request whose reply is not
      // due yet.
      if (c.out.empty() && c.closeAfter && !c.waiting) return false;
      // With nothing left to send, EPOLLOUT must go, or the writable socket would wake epoll_wait
      // over and over. An unfinished handshake keeps the events it asked for.
      if (!c.ssl || c.handshaken) setEvents(c, EPOLLIN);
      return true;
    }

    // Answers the next request received, if it is all in and none is being answered.
    bool answer(Connection& c) {
      // One request at a time keeps replies in order; further requests wait in `in` until release
      // calls answer again.
      if (c.waiting) return true;
      std::size_t consumed = 0;
      std::optional<Head> head = parseHead(c.in, consumed);
      if (!head) return c.in.size() <= kMaxRequestBytes;
      if (head->request.method.empty()) return false;
      // The body is not all in. Nothing has been removed, so the head is parsed again on the next
      // event.
      if (c.in.size() < consumed + head->bodyLength) return true;
      head->request.body = c.in.substr(consumed, head->bodyLength);
      head->request.remotePort = c.remotePort;
      c.in.erase(0, consumed + head->bodyLength);
      c.setWaiting(true);
      c.closeAfter = !head->keepAlive;
      Reply reply;
      // `waiting` stays set, so the request remains counted and later ones on this connection are
      // not handled until it closes.
      if (!server.handler(head->request, reply)) return true;  // never answered
      c.held = serialize(head->request, reply, head->keepAlive);
      // The delay runs from the handler's return. Even a delay of 0 goes through the queue.
      due.push(Due{Clock::now() + server.options.delay, c.fd, c.id});
      return true;
    }

    void release(const Due& d) {
      auto it = connections.find(d.fd);
      // If fd 12 with id 5 was closed and 12 now belongs to id 9, the entry for id 5 is ignored.
      if (it == connections.end() || it->second->id != d.id) return;
      Connection& c = *it->second;
      c.out += std::move(c.held);
      c.held.clear();
      c.setWaiting(false);
      // Once the reply is on its way, the next buffered request can start. Erasing destroys `c`,
      // so nothing may use it afterwards.
      if (!send(c) || !answer(c)) connections.erase(it);
    }

    void onEvent(int fd, uint32_t events) {
      auto it = connections.find(fd);
      if (it == connections.end()) return;
      Connection& c = *it->second;
      bool ok = !(events & EPOLLERR);
      // A hang-up goes through receive as well, which picks up the remaining bytes and notices the
      // end.
      if (ok && (events & (EPOLLIN | EPOLLHUP))) ok = receive(c);
      if (ok && (events & EPOLLOUT)) {
        // Before the handshake is done, writable means that the handshake was waiting to write,
        // and receive carries it on.
        if (c.ssl && !c.handshaken) ok = receive(c);
        if (ok) ok = send(c);
      }
      if (ok) ok = answer(c);
      if (!ok) connections.erase(it);
    }

    void run() {
      epoll_event events[256];
      while (!stopping) {
        int timeout = -1;
        if (!due.empty()) {
          // Rounding up avoids waking just before the reply is due; an overdue one gives a
          // negative wait, raised to 0.
          const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due.top().at - Clock::now());
          timeout = int(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
        }
        const int n = epoll_wait(epoll, events, 256, timeout);
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          if (fd == wake) {
            stopping = true;
          } else if (fd == listener) {
            accept();
          } else {
            onEvent(fd, events[i].events);
          }
        }
        const auto now = Clock::now();
        while (!due.empty() && due.top().at <= now) {
          // Copied before the pop because release can push a new entry through answer, which may
          // move the queue's storage.
          Due d = due.top();
          due.pop();
          release(d);
        }
      }
    }
  };

  Options options;
  Handler handler;
  std::atomic<int64_t> answering{0};
  SSL_CTX* tls = nullptr;
  int port = 0;
  std::vector<std::unique_ptr<Lane>> lanes;

  int listen(const std::string& address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Each lane binds its own socket to the same port, which works only if this is set on every
    // one before bind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd, kBacklog) != 0) {
      ::close(fd);
      throw std::runtime_error("event server: cannot listen on " + address + ":" + std::to_string(port));
    }
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    // With port 0 the first lane gets a port from the system and stores it here, so the following
    // lanes bind that same port.
    port = ntohs(at.sin_port);
    return fd;
  }
};

EventServer::EventServer(Options options, Handler handler) : impl_(std::make_unique<Impl>()) {
  common::RaiseOpenFileLimit();
  Impl& s = *impl_;
  s.options = std::move(options);
  s.handler = std::move(handler);
  s.port = s.options.port;
  if (s.options.ca) {
    s.tls = SSL_CTX_new(TLS_server_method());
    // `out` is shortened and may be reallocated between attempts, so OpenSSL must accept partial
    // writes and a retry from another buffer address.
    SSL_CTX_set_mode(s.tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    s.options.ca->Serve(*s.tls);
  }
  for (int i = 0; i < std::max(1, s.options.threads); ++i) {
    auto lane = std::make_unique<Impl::Lane>(s);
    lane->listener = s.listen(s.options.address);
    lane->watch(lane->listener, EPOLLIN, EPOLL_CTL_ADD);
    lane->watch(lane->wake, EPOLLIN, EPOLL_CTL_ADD);
    s.lanes.push_back(std::move(lane));
  }
  // Threads start only after every lane is listening: a failed bind then throws while no thread is
  // running that would have to be joined.
  for (auto& lane : s.lanes) lane->thread = std::thread([l = lane.get()] { l->run(); });
}

EventServer::~EventServer() {
  for (auto& lane : impl_->lanes) {
    uint64_t one = 1;
    (void)!write(lane->wake, &one, sizeof one);
    lane->thread.join();
  }
  // All threads have been joined, so the connections can be closed from here; replies not yet due
  // are dropped.
  impl_->lanes.clear();
  if (impl_->tls) SSL_CTX_free(impl_->tls);
}

int EventServer::port() const { return impl_->port; }

int64_t EventServer::requestsBeingAnswered() const { return impl_->answering.load(); }

std::string EventServer::connectTo() const {
  return std::string(impl_->tls ? ":443" : ":80") + ":" + impl_->options.address + ":" + std::to_string(impl_->port);
}

}  // namespace support
