#include "common/log_timestamps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace common {

namespace {

// One stamped descriptor: its pipe's reading end and the lock held while a chunk read from it
// is on its way out, so that the finish can tell when all that was written has been passed on.
struct Stamped {
  int readEnd;
  int out;
  std::mutex mu;
};

// Never freed: the readers run until the process ends.
std::vector<Stamped*>& streams() {
  static auto* all = new std::vector<Stamped*>();
  return *all;
}

std::string stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];  // room for any int the format could print
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(millis));
  return text;
}

void writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Waits for data, then reads and passes it on under the lock (the reading end does not block).
void forward(Stamped& s) {
  bool lineStart = true;
  char buffer[1 << 16];
  for (;;) {
    pollfd ready{s.readEnd, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) return;
    std::lock_guard lock(s.mu);
    ssize_t n = read(s.readEnd, buffer, sizeof buffer);
    if (n == 0) return;
    if (n < 0) continue;
    std::string text;
    std::string now = stamp();
    for (ssize_t i = 0; i < n; ++i) {
      if (lineStart) text += now;
      text += buffer[i];
      lineStart = buffer[i] == '\n';
    }
    writeAll(s.out, text);
  }
}

}  // namespace

void StartLogTimestamps() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) continue;
    int original = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (original < 0 || dup2(ends[1], fd) < 0) {
      close(ends[0]);
      close(ends[1]);
      if (original >= 0) close(original);
      continue;
    }
    close(ends[1]);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    auto* s = new Stamped{ends[0], original, {}};
    streams().push_back(s);
    std::thread(forward, std::ref(*s)).detach();
  }
}

void FinishLogTimestamps() {
  std::fflush(stdout);
  std::fflush(stderr);
  // Done when a pipe is empty while its reader holds no chunk; lines other threads write from
  // here on race with the exit, as they would without the pipes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto drained = [](Stamped& s) {
    std::lock_guard lock(s.mu);
    int pending = 0;
    return ioctl(s.readEnd, FIONREAD, &pending) != 0 || pending == 0;
  };
  for (Stamped* s : streams()) {
    while (!drained(*s) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace common
