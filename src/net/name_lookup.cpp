/*
 * Turns host names into address strings by driving one c-ares channel from the epoll set of the
 * caller's loop. Start hands c-ares a query, and c-ares names the sockets it wants watched through
 * onSocketState, which keeps sockets_ and the epoll set in step. The loop then passes ready
 * sockets to OnEvent and elapsed waits to OnTimeouts, and either may run onAnswer, which calls the
 * caller's Done.
 */
#include "net/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/time.h>

#include <memory>
#include <mutex>

namespace common::http {

namespace {

// A lookup that takes longer is left to libcurl, which fails it in its own words.
constexpr int kTimeoutMs = 2500;
constexpr int kTries = 2;

// Takes over the Done that Start allocated and frees it once it has run. Any status but success
// gives an empty list.
void onAnswer(void* arg, int status, int, ares_addrinfo* result) {
  std::unique_ptr<NameLookups::Done> done(static_cast<NameLookups::Done*>(arg));
  std::vector<std::string> addresses;
  if (status == ARES_SUCCESS && result) {
    for (ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (node->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr, text, sizeof text);
        addresses.emplace_back(text);
      } else if (node->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr, text, sizeof text);
        addresses.push_back("[" + std::string(text) + "]");
      }
    }
  }
  if (result) ares_freeaddrinfo(result);
  (*done)(std::move(addresses));
}

}  // namespace

NameLookups::NameLookups(int epoll) : epoll_(epoll) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options options{};
  options.sock_state_cb = &NameLookups::onSocketState;
  options.sock_state_cb_data = this;
  options.timeout = kTimeoutMs;
  options.tries = kTries;
  if (ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
      ARES_SUCCESS)
    channel_ = nullptr;
}

NameLookups::~NameLookups() {
  // Pending lookups get their callbacks from within this call, so what their Done refers to must
  // still exist here.
  if (channel_) ares_destroy(channel_);
}

void NameLookups::Start(const std::string& host, Done done) {
  if (!channel_) {
    done({});
    return;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Without this, c-ares would order the answers by connecting a socket to each.
  hints.ai_flags = ARES_AI_NOSORT;
  // The callback may run before this call returns, for instance when host is already a numeric
  // address.
  ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, onAnswer, new Done(std::move(done)));
}

void NameLookups::onSocketState(void* self, ares_socket_t fd, int readable, int writable) {
  NameLookups& n = *static_cast<NameLookups*>(self);
  const uint32_t events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
  auto it = n.sockets_.find(fd);
  // Neither direction wanted means c-ares is about to close the socket. It must leave the map now,
  // since the system may give the same number to another connection.
  if (events == 0) {
    if (it != n.sockets_.end()) {
      epoll_ctl(n.epoll_, EPOLL_CTL_DEL, fd, nullptr);
      n.sockets_.erase(it);
    }
    return;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(n.epoll_, it == n.sockets_.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  n.sockets_[fd] = events;
}

void NameLookups::OnEvent(int fd, uint32_t events) {
  // An error or hangup counts as both readable and writable, so that c-ares touches the socket and
  // finds the failure itself.
  const bool failed = events & (EPOLLERR | EPOLLHUP);
  ares_process_fd(channel_, (events & EPOLLIN) || failed ? fd : ARES_SOCKET_BAD,
                  (events & EPOLLOUT) || failed ? fd : ARES_SOCKET_BAD);
}

int NameLookups::WaitMs() const {
  if (!channel_) return -1;
  timeval room{};
  timeval* left = ares_timeout(channel_, nullptr, &room);
  if (!left) return -1;
  // Rounds up to whole milliseconds: 1200 microseconds left give 2. Rounded down, the loop would
  // wake before the timeout is due and find nothing to do.
  return int(left->tv_sec * 1000 + (left->tv_usec + 999) / 1000);
}

void NameLookups::OnTimeouts() {
  if (channel_) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

void NameLookups::CancelAll() {
  if (channel_) ares_cancel(channel_);
}

}  // namespace common::http
