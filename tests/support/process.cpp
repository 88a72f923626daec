/*
 * Runs a child program with both its output streams piped back to the test. The constructor forks
 * and starts one reader thread per pipe; each thread appends to its own string under mu_ and
 * signals changed_, which is what WaitForOutput sleeps on. Wait reaps the child and stores its
 * status in status_, which then tells later calls and the destructor that the pid must not be
 * waited for or killed again. ServiceEnv and PortOpen are separate helpers for starting a service
 * and probing its port.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace support {

Process::Process(const std::filesystem::path& program, const std::filesystem::path& workDir,
                 const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // The pointers are taken only once envText is complete, since a growing vector would move its
  // strings and leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    if (chdir(workDir.c_str()) != 0) _exit(126);
    char* argv[] = {path.data(), nullptr};
    execve(path.c_str(), argv, envp.data());
    _exit(127);
  }
  // The parent must drop its copies of the write ends, or the readers would never see the end of
  // the streams after the child exits.
  close(out[1]);
  close(err[1]);
  outReader_ = std::thread([this, fd = out[0]] { readInto(fd, out_); });
  errReader_ = std::thread([this, fd = err[0]] { readInto(fd, err_); });
}

Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Process::readInto(int fd, std::string& sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink.append(buf, size_t(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  // Falls from 2 to 0 as the streams end, which wakes a waiter that would otherwise sit out its
  // whole timeout.
  --openStreams_;
  changed_.notify_all();
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The wait also ends when both streams have closed, so the text is looked for once more under
  // the same lock.
  return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || openStreams_ == 0; }) &&
         out_.find(text) != std::string::npos;
}

void Process::Signal(int sig) { kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A death by signal is reported as a shell does: SIGTERM, 15, gives 143.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
      status_ = 128 + SIGKILL;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joining the readers first means Stdout() and Stderr() are complete once a status is returned.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return status_;
}

std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

std::map<std::string, std::string> ServiceEnv(const std::string& databaseUrl,
                                              const std::map<std::string, std::string>& extra) {
  // Outside addresses the service would reach at start point at a closed local port, so a
  // test never depends on the internet.
  std::map<std::string, std::string> env{
      {"PATH", "/usr/bin:/bin"}, {"DATABASE_URL", databaseUrl}, {"TLD_LIST_URL", "http://127.0.0.1:1/tlds.txt"}};
  for (const char* name : {"TZ", "HTTP_ALLOW_ADDRESSES"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  // Extras go in last, so they replace a default of the same name.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return open;
}

}  // namespace support
