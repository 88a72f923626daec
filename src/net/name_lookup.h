#pragma once

#include <ares.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace common::http {

// Host name lookups for one fetch loop without a thread per lookup: c-ares on the loop's own
// epoll set. Its answers go to libcurl as resolve entries, so libcurl's threaded resolver
// (one thread per lookup in flight) is left for what this cannot answer. Only the loop's
// thread calls it.
class NameLookups {
 public:
  // Addresses as libcurl's resolve entries take them ("192.0.2.1", "[2001:db8::1]"); none
  // when the lookup failed.
  using Done = std::function<void(std::vector<std::string> addresses)>;

  explicit NameLookups(int epoll);  // its sockets join this epoll set
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  void Start(const std::string& host, Done done);
  bool Owns(int fd) const { return sockets_.contains(fd); }
  void OnEvent(int fd, uint32_t events);
  // Milliseconds until a lookup must be looked at again; -1 when none is pending.
  int WaitMs() const;
  void OnTimeouts();
  // Ends every pending lookup: their callbacks run at once, with no addresses.
  void CancelAll();

 private:
  static void onSocketState(void* self, ares_socket_t fd, int readable, int writable);
  int epoll_;
  ares_channel channel_ = nullptr;
  std::unordered_map<int, uint32_t> sockets_;  // fd: the epoll events watched
};

}  // namespace common::http
