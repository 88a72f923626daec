#pragma once

#include <filesystem>
#include <string>

namespace support {

// A PostgreSQL cluster of its own for a benchmark, started by the test run's cluster script
// (tests/support/pg-cluster.sh) on a state folder of its own; stopped and removed on destruction.
class TempCluster {
 public:
  explicit TempCluster(const std::string& hint);
  ~TempCluster();
  TempCluster(const TempCluster&) = delete;
  TempCluster& operator=(const TempCluster&) = delete;

  // The URL of a fresh database `name` copied from the prepared template; empty on failure.
  std::string freshDatabase(const std::string& name);

 private:
  bool run(const char* command);

  std::filesystem::path state_;
};

}  // namespace support
