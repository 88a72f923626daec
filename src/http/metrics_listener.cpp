/*
 * Answers Prometheus scrapes through a libmicrohttpd daemon that runs on a thread of its own.
 * Start hands the address to listenOn, which checks it, opens the socket and writes the port
 * really bound back through its reference. The daemon then takes connections from that socket and
 * calls answer for each request, which sends its text through reply. A failure to listen or to
 * start comes back as an error Result, so a MetricsListener exists only with a running daemon,
 * which its destructor stops.
 */
#include "http/metrics_listener.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/service_metrics.h"

namespace web {

namespace {

// Both limits are unsigned because the daemon reads them from a variable argument list as unsigned
// int, where no conversion to the expected type takes place.
constexpr unsigned kConnectionLimit = 16;
constexpr unsigned kConnectionTimeoutSeconds = 10;

MHD_Result reply(MHD_Connection* connection, unsigned status, std::string_view type, const std::string& body) {
  // The library copies the body, since it sends the reply after this call has returned and the
  // caller's string is gone.
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", std::string(type).c_str());
  MHD_Result queued = MHD_queue_response(connection, status, response);
  // Gives up only this function's reference; a queued response holds its own until it has been
  // sent.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result answer(void*, MHD_Connection* connection, const char* url, const char* method, const char*, const char*,
                  size_t*, void**) {
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  // The path is checked before the method, so a POST to another path gets 404, not 405.
  if (std::string_view(url) != "/metrics") return reply(connection, MHD_HTTP_NOT_FOUND, kText, "404 page not found\n");
  std::string_view verb(method);
  if (verb != "GET" && verb != "HEAD") return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, kText, "method not allowed\n");
  common::metrics::Service();  // registers the service's metrics before the first scrape
  return reply(connection, MHD_HTTP_OK, common::metrics::kContentType, common::metrics::Default().Render());
}

// A listening socket on host:port, or the reason there is none.
common::Result<int> listenOn(const std::string& address, int& port) {
  // The last colon splits the address, so "[::1]:9100" gives "[::1]" and "9100"; the brackets come
  // off below because getaddrinfo takes the bare address.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return common::fail("missing port in address");
  std::string host = address.substr(0, colon);
  std::string service = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto [end, ec] = std::from_chars(service.data(), service.data() + service.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 and only the
  // check of `end` refuses it.
  if (ec != std::errc() || end != service.data() + service.size() || port < 0 || port > 65535)
    return common::fail("invalid port in address");
  if (port == kDashboardPort) return common::fail("port " + service + " is the dashboard's");

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  // An empty host (":9100") becomes a null node, which with AI_PASSIVE means the wildcard address.
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return common::fail(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return common::fail(std::strerror(errno));
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    // The reason is taken before close, which may overwrite errno.
    std::string reason = std::strerror(errno);
    close(fd);
    return common::fail(reason);
  }
  // With port 0 the system picks the port during bind, so it has to be read back from the socket.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

}  // namespace

common::Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(const std::string& address) {
  int port = 0;
  auto fd = listenOn(address, port);
  if (!fd) return common::fail("listen tcp " + address + ": " + fd.error().message);
  MHD_Daemon* daemon =
      MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, answer, nullptr, MHD_OPTION_LISTEN_SOCKET,
                       MHD_socket(*fd), MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
                       kConnectionTimeoutSeconds, MHD_OPTION_END);
  if (daemon == nullptr) {
    close(*fd);
    return common::fail("listen tcp " + address + ": the metrics server did not start");
  }
  return std::unique_ptr<MetricsListener>(new MetricsListener(daemon, port));
}

MetricsListener::~MetricsListener() { MHD_stop_daemon(daemon_); }

}  // namespace web
