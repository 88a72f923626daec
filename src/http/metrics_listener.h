#pragma once

#include <memory>
#include <string>

#include "common/error.h"

struct MHD_Daemon;

namespace web {

// The port of the public dashboard listener, which the metrics listener never shares.
inline constexpr int kDashboardPort = 4321;

// A small listener of its own for Prometheus: GET (or HEAD) /metrics answers the process's
// metrics in the text exposition format; other paths 404, other methods 405. It stays apart
// from the public listener, so the metrics are only as reachable as its address makes them.
class MetricsListener {
 public:
  // Listens on `address` ("host:port", "[v6]:port"; port 0 lets the system pick) and serves
  // on a thread of its own until destroyed. Refuses the dashboard's port.
  static common::Result<std::unique_ptr<MetricsListener>> Start(const std::string& address);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  int port() const { return port_; }

 private:
  MetricsListener(MHD_Daemon* daemon, int port) : daemon_(daemon), port_(port) {}

  MHD_Daemon* daemon_;
  int port_;
};

}  // namespace web
