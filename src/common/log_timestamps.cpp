#include "common/log_timestamps.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace common {

namespace {

// One stamped descriptor: the descriptor, its pipe's reading end, the original it was
// copied to, and the reader thread passing the lines on.
struct Stamped {
  int fd;
  int readEnd;
  int out;
  std::thread reader;
};

// Never freed: lines may be written up to the very end of the process.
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

// Waits for data, then reads and passes it on (the reading end does not block), until the pipe ends.
void forward(Stamped& s) {
  bool lineStart = true;
  char buffer[1 << 16];
  for (;;) {
    pollfd ready{s.readEnd, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) return;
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
    auto* s = new Stamped{fd, ends[0], original, {}};
    streams().push_back(s);
    s->reader = std::thread(forward, std::ref(*s));
  }
}

void FinishLogTimestamps() {
  std::fflush(stdout);
  std::fflush(stderr);
  // Putting the original back closes the pipe's only writing end: its reader passes on what
  // is left, reads the end and returns. Later lines go out unstamped.
  for (Stamped* s : streams()) {
    dup2(s->out, s->fd);
    s->reader.join();
  }
  streams().clear();
}

}  // namespace common
