#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace support {

// A listener that only counts: it accepts TCP connections on one port of each of several
// local addresses ("127.0.0.1", "::1", "127.0.0.2"), closes them at once and counts them.
// A request the service must refuse before connecting leaves the count at 0.
class Canary {
 public:
  explicit Canary(std::vector<std::string> addresses);
  ~Canary();
  Canary(const Canary&) = delete;
  Canary& operator=(const Canary&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void run();

  int port_ = 0;
  std::vector<int> listeners_;
  int wake_ = -1;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace support
