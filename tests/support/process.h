#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <condition_variable>

namespace support {

// The built service (or another program) running in a working folder of its own, with its
// standard output and error captured for the test to read.
class Process {
 public:
  // Starts `program` in `workDir` with exactly `env` as its environment.
  Process(const std::filesystem::path& program, const std::filesystem::path& workDir,
          const std::map<std::string, std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard output holds `text`; false on timeout or when the process ended without it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Signal(int sig);
  // Waits for the exit status; nullopt on timeout (the process is then killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string Stdout();
  std::string Stderr();

 private:
  void readInto(int fd, std::string& sink);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  int openStreams_ = 2;
  std::thread outReader_, errReader_;
};

// The service's environment for a test: PATH, the database URL, the test's own TZ and
// HTTP_ALLOW_ADDRESSES, and the given extras.
std::map<std::string, std::string> ServiceEnv(const std::string& databaseUrl,
                                              const std::map<std::string, std::string>& extra = {});

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(int port);

}  // namespace support
