#include "http/listener.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/file.h"
#include "http/http_reply.h"
#include "http/page_policy.h"
#include "common/settings.h"
#include "storage/pool.h"
#include "http/request_framing.h"
#include "http/request_target.h"
#include "http/worker_pool.h"

namespace web {

ListenerLimits ListenerLimits::FromSettings() {
  const auto& s = common::Settings::Get();
  return ListenerLimits{.maxHeadBytes = s.webMaxHeadBytes,
                        .maxHeaderLines = s.webMaxHeaderLines,
                        .maxBodyBytes = s.webMaxBodyBytes,
                        .headTimeout = std::chrono::seconds(s.webHeadSeconds),
                        .idleTimeout = std::chrono::seconds(s.webIdleSeconds),
                        .maxConnections = s.webMaxConnections,
                        .maxClientConnections = s.webMaxClientConnections};
}

namespace {

using Clock = std::chrono::steady_clock;

// A request waits a few seconds at most for a database connection, and no statement of it
// runs on for long; either answers 503 "database busy".
constexpr storage::RequestLimits kRequestDatabaseLimits{std::chrono::seconds(3), std::chrono::seconds(15)};

// One request on its way through the listener, from its request line to its reply.
struct Exchange {
  common::Request req;
  common::Response res;
  bool headRead = false;
  // The request line's target as the library holds it, to tell a raw NUL in it (see headArrived).
  const char* target = nullptr;
  std::size_t targetLength = 0;
  bool answered = false;  // a reply is queued
  bool handled = false;   // the worker has filled `res`
  std::size_t bodyBytes = 0;
};

// The per-request head deadline. The library only limits silence, which a client sending a
// byte now and then never breaks; connections whose head is overdue are shut down here, and
// the library then closes them as it would any connection the peer ended.
class HeadDeadlines {
 public:
  explicit HeadDeadlines(std::chrono::seconds limit) : limit_(limit), thread_([this] { run(); }) {}
  ~HeadDeadlines() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void arm(MHD_Connection* conn, int fd) {
    std::lock_guard lock(mu_);
    pending_.insert_or_assign(conn, Entry{fd, Clock::now() + limit_});
  }
  // The next head is due within `wait` and the head time; once its first line is in, within
  // the head time.
  void rearm(MHD_Connection* conn, std::chrono::seconds wait) {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(conn); it != pending_.end()) it->second.due = Clock::now() + wait + limit_;
  }
  void headStarted(MHD_Connection* conn) {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(conn); it != pending_.end())
      it->second.due = std::min(it->second.due, Clock::now() + limit_);
  }
  void disarm(MHD_Connection* conn) {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(conn); it != pending_.end()) it->second.due = Clock::time_point::max();
  }
  // Called before the library closes the socket, so a shut-down never reaches a reused one.
  void forget(MHD_Connection* conn) {
    std::lock_guard lock(mu_);
    pending_.erase(conn);
  }

 private:
  struct Entry {
    int fd;
    Clock::time_point due;
  };
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::milliseconds(250));
      auto now = Clock::now();
      for (auto& [conn, entry] : pending_) {
        if (entry.due > now) continue;
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.due = Clock::time_point::max();
      }
    }
  }

  std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_map<MHD_Connection*, Entry> pending_;
  std::thread thread_;
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                         size_t valueSize) {
  static_cast<common::Headers*>(cls)->emplace(std::string(key, keySize), std::string(value ? value : "", valueSize));
  return MHD_YES;
}

void clientAddress(MHD_Connection* conn, common::Request& req) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return;
  char host[INET6_ADDRSTRLEN] = "";
  const sockaddr* addr = info->client_addr;
  if (addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    req.remote_port = ntohs(in->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    req.remote_port = ntohs(in6->sin6_port);
  }
  req.remote_addr = host;
}

std::size_t headBytes(const common::Request& req) {
  std::size_t bytes = req.method.size() + req.target.size() + 12;
  for (const auto& [key, value] : req.headers) bytes += key.size() + value.size() + 4;
  return bytes;
}

MHD_Result send(MHD_Connection* conn, const common::Response& res) {
  MHD_Response* reply =
      MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!reply) return MHD_NO;
  for (const auto& [key, value] : res.headers) {
    // The library writes the length and the connection's fate itself; "close" it obeys.
    if (strcasecmp(key.c_str(), "Content-Length") == 0) continue;
    if (strcasecmp(key.c_str(), "Connection") == 0 && strcasecmp(value.c_str(), "close") != 0) continue;
    MHD_add_response_header(reply, key.c_str(), value.c_str());
  }
  // No reply is ever to be read as another type than it says (a JSON reply as HTML, say).
  if (!res.has_header("X-Content-Type-Options")) MHD_add_response_header(reply, "X-Content-Type-Options", "nosniff");
  // An HTML reply whose handler set no policy (a static page, say) may run nothing and be
  // framed by no one.
  if (res.get_header_value("Content-Type").starts_with("text/html") && !res.has_header("Content-Security-Policy")) {
    MHD_add_response_header(reply, "Content-Security-Policy", common::pagePolicy("default-src 'none'").c_str());
    MHD_add_response_header(reply, "X-Frame-Options", "DENY");
  }
  MHD_Result queued = MHD_queue_response(conn, unsigned(res.status), reply);
  MHD_destroy_response(reply);
  return queued;
}

}  // namespace

struct Listener::Impl {
  const Router& router;
  ListenerLimits limits;
  WorkerPool requests;
  WorkerPool longRequests;
  WorkerPool signIns;
  HeadDeadlines deadlines;
  MHD_Daemon* daemon = nullptr;
  int socket = -1;
  std::mutex mu;
  std::condition_variable_any stopped;  // _any: wait takes a stop token
  bool running = false;
  std::size_t suspended = 0;  // connections a worker still has to resume

  Impl(const Router& r, ListenerLimits l)
      : router(r),
        limits(l),
        requests(l.requestThreads, l.requestQueue),
        longRequests(l.longThreads, l.longQueue),
        signIns(l.signInThreads, l.signInQueue),
        deadlines(l.headTimeout) {}

  static void* onRequestLine(void* cls, const char* uri, MHD_Connection* conn) {
    static_cast<Impl*>(cls)->deadlines.headStarted(conn);
    auto* exchange = new Exchange;
    exchange->target = uri;
    exchange->targetLength = uri ? std::strlen(uri) : 0;
    parseTarget(uri ? uri : "", exchange->req);
    return exchange;
  }

  static void onConnection(void* cls, MHD_Connection* conn, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) return self->deadlines.forget(conn);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;
    // Replies go out whole at once; Nagle's wait for an ACK the client delays would cost
    // every reply on a reused connection ~40 ms.
    int yes = 1;
    setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    self->deadlines.arm(conn, info->connect_fd);
  }

  static void onCompleted(void* cls, MHD_Connection* conn, void** slot, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*slot);
    *slot = nullptr;
    // The next request may come after an idle while; its head then gets its own time.
    auto* self = static_cast<Impl*>(cls);
    self->deadlines.rearm(conn, self->limits.idleTimeout);
  }

  MHD_Result refuse(MHD_Connection* conn, Exchange& ex, int status, std::string_view message) {
    ex.answered = true;
    common::Response res;
    common::httpError(res, status, message);
    res.set_header("Connection", "close");
    return send(conn, res);
  }

  // The head has arrived: the checks that need no handler.
  MHD_Result headArrived(MHD_Connection* conn, Exchange& ex, const char* method, const char* version) {
    ex.headRead = true;
    deadlines.disarm(conn);
    ex.req.method = method;
    MHD_get_connection_values_n(conn, MHD_HEADER_KIND, collectHeader, &ex.req.headers);
    clientAddress(conn, ex.req);
    if (ex.req.headers.size() > limits.maxHeaderLines || headBytes(ex.req) > limits.maxHeadBytes)
      return refuse(conn, ex, 431, "request header fields too large");
    // Refused with the connection closed: what follows a head read two ways is not to be
    // taken for the next request.
    if (std::string why = ambiguousHead(ex.req, version ? version : ""); !why.empty()) return refuse(conn, ex, 400, why);
    // The library hands the target on as a C string, cut at a raw NUL, but reads the request
    // line whole: the version it found then starts further on than the target's end.
    if (ex.target && version != ex.target + ex.targetLength + 1) return refuse(conn, ex, 400, "NUL in the request target");
    std::string length = ex.req.get_header_value("Content-Length");
    std::size_t declared = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > limits.maxBodyBytes))
      return refuse(conn, ex, 413, "request body too large");
    return MHD_YES;
  }

  void resume(MHD_Connection* conn, Exchange& ex) {
    ex.handled = true;
    std::lock_guard lock(mu);
    MHD_resume_connection(conn);
    --suspended;
    stopped.notify_all();
  }

  void runOnWorker(MHD_Connection* conn, Exchange& ex, const Router::Pending& pending) {
    {
      std::lock_guard lock(mu);
      ++suspended;
      MHD_suspend_connection(conn);
    }
    WorkerPool& pool = pending.lane == Lane::Long ? longRequests : pending.lane == Lane::SignIn ? signIns : requests;
    bool taken = pool.trySubmit([this, conn, &ex, pending] {
      storage::ScopedRequestLimits limited(kRequestDatabaseLimits);
      (*pending.handler)(ex.req, ex.res);
      Router::finished(pending.route, ex.res);
      resume(conn, ex);
    });
    if (taken) return;
    ex.res = common::Response{};
    common::httpError(ex.res, 503, "server busy");
    ex.res.set_header("Retry-After", "5");
    Router::finished(pending.route, ex.res);
    resume(conn, ex);
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* conn, const char*, const char* method, const char* version,
                              const char* uploadData, size_t* uploadSize, void** slot) {
    auto* self = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*slot);
    if (!ex->headRead) return self->headArrived(conn, *ex, method, version);
    if (*uploadSize > 0) {
      // The body is kept for the handler up to the limit. Past it the connection is closed:
      // the library cannot queue a reply in the middle of a body.
      ex->bodyBytes += *uploadSize;
      if (ex->bodyBytes <= self->limits.maxBodyBytes) ex->req.body.append(uploadData, *uploadSize);
      *uploadSize = 0;
      if (ex->bodyBytes > self->limits.maxBodyBytes && !ex->answered)
        return self->refuse(conn, *ex, 413, "request body too large");
      return MHD_YES;
    }
    if (ex->answered) return MHD_YES;
    if (ex->handled) {
      ex->answered = true;
      return send(conn, ex->res);
    }
    auto pending = self->router.begin(ex->req, ex->res);
    if (!pending) {
      ex->answered = true;
      return send(conn, ex->res);
    }
    self->runOnWorker(conn, *ex, *pending);
    return MHD_YES;
  }
};

Listener::Listener(const Router& router, ListenerLimits limits) : impl_(std::make_unique<Impl>(router, limits)) {}

Listener::~Listener() { stop(); }

common::Result<int> Listener::start(const std::string& host, int port) {
  const std::string address = host + ":" + std::to_string(port);
  auto failed = [&](const std::string& reason) {
    if (impl_->socket >= 0) ::close(impl_->socket);
    impl_->socket = -1;
    return std::unexpected(common::Error{"listen tcp " + address + ": " + reason});
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return failed(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);

  // Address reuse only, never port sharing: a port another listener holds cannot be bound.
  impl_->socket = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl_->socket < 0) return failed(std::strerror(errno));
  int yes = 1;
  setsockopt(impl_->socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(impl_->socket, found->ai_addr, found->ai_addrlen) != 0) return failed(std::strerror(errno));
  if (::listen(impl_->socket, 4096) != 0) return failed(std::strerror(errno));
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(impl_->socket, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  int boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  common::RaiseOpenFileLimit();
  const ListenerLimits& limits = impl_->limits;
  // Handlers run on the lanes: the event loops only read and write, and a few keep up with
  // thousands of connections.
  unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  // The connection's memory holds the head being read, with room for the reply's head.
  size_t connectionMemory = limits.maxHeadBytes + (16 << 10);
  impl_->daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Impl::onRequest, impl_.get(),
      MHD_OPTION_LISTEN_SOCKET, impl_->socket, MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_LIMIT, unsigned(limits.maxConnections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      unsigned(limits.maxClientConnections), MHD_OPTION_CONNECTION_TIMEOUT, unsigned(limits.idleTimeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, connectionMemory,
 MHD_OPTION_URI_LOG_CALLBACK, &Impl::onRequestLine,
      impl_.get(), MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, impl_.get(), MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::onCompleted, impl_.get(), MHD_OPTION_END);
  if (!impl_->daemon) return failed("cannot start the listener");
  std::lock_guard lock(impl_->mu);
  impl_->running = true;
  return boundPort;
}

void Listener::wait(std::stop_token stop) {
  std::unique_lock lock(impl_->mu);
  impl_->stopped.wait(lock, stop, [&] { return !impl_->running; });
}

void Listener::stop() {
  if (!impl_->daemon) return;
  // A connection still suspended would be resumed on a stopped daemon.
  MHD_quiesce_daemon(impl_->daemon);
  {
    std::unique_lock lock(impl_->mu);
    impl_->stopped.wait(lock, [&] { return impl_->suspended == 0; });
  }
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
  ::close(impl_->socket);
  impl_->socket = -1;
  std::lock_guard lock(impl_->mu);
  impl_->running = false;
  impl_->stopped.notify_all();
}

}  // namespace web
