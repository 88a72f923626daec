// Short-link redirects per second and their latency, beside Debian's nginx answering a
// static 302 on the same machine.
//
//   bench_web [--seconds=N]
//
// The service's own listener and route table run in this process with one short link held
// in memory, as every link is after its first use; nginx (from Debian's nginx-light, started
// from a configuration of its own in a temporary folder) answers `return 302` on another
// port with as many worker processes as the listener has event loops. wrk (from Debian)
// drives each for N seconds (5 unless told) at 10, 100 and 500 connections and reports
// requests per second and the 50th and 99th percentile latency. wrk's connections all come
// from one address, so the per-client connection limit is raised to the overall one. The clicks go to a database
// that is not there: their writer runs off the request path either way, and its complaints
// are silenced. Build without sanitizers (-DCMAKE_BUILD_TYPE=Release -DSORVANE_SANITIZE=OFF).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/settings.h"
#include "node/crawler.h"
#include "storage/pool.h"
#include "http/listener.h"
#include "web/routes.h"

namespace fs = std::filesystem;

namespace {

struct Figures {
  double rate = 0;
  std::string p50, p99;
};

// Runs wrk against a URL and reads its summary.
Figures drive(int port, int connections, int seconds) {
  const std::string host = common::Settings::Get().shortLinkHost;
  const int threads = std::min(4, connections);
  const std::string command = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                              std::to_string(seconds) + "s --latency -H 'Host: " + host + "' http://127.0.0.1:" +
                              std::to_string(port) + "/abc 2>&1";
  Figures f;
  FILE* out = popen(command.c_str(), "r");
  if (!out) return f;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    std::string text(line);
    auto value = [&] {
      std::string v = text.substr(text.find('%') + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t\n") + 1);
      return v;
    };
    if (text.starts_with("Requests/sec:")) f.rate = std::atof(text.c_str() + 13);
    if (text.starts_with("     50%")) f.p50 = value();
    if (text.starts_with("     99%")) f.p99 = value();
  }
  pclose(out);
  return f;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// nginx in the foreground on its own folder; stopped on destruction.
class Nginx {
 public:
  Nginx(int port, unsigned workers) : dir_(fs::temp_directory_path() / ("bench-web-nginx-" + std::to_string(getpid()))) {
    fs::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "nginx.conf") << "worker_processes " << workers << ";\n"
                                       << "pid " << (dir_ / "nginx.pid").string() << ";\n"
                                       << "error_log " << (dir_ / "logs/error.log").string() << ";\n"
                                       << "events { worker_connections 4096; }\n"
                                       << "http {\n  access_log off;\n  keepalive_requests 100000;\n"
                                       << "  client_body_temp_path " << dir_.string() << ";\n"
                                       << "  server {\n    listen 127.0.0.1:" << port << ";\n"
                                       << "    location / { return 302 https://example.com/a; }\n  }\n}\n";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ / "nginx.conf").c_str(), "-g", "daemon off;",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::max(1, std::atoi(argv[i] + 10));

  storage::PoolConfig absent;
  absent.conninfo = "host=/nonexistent connect_timeout=1";
  absent.minConns = 0;
  core::Crawler crawler(std::make_shared<storage::DB>(std::make_unique<storage::Pool>(absent)));
  crawler.shortLinks.put("abc", "https://example.com/a");
  web::Router router;
  web::registerRoutes(router, crawler, nullptr);
  // wrk's connections all come from one address; the per-client limit would refuse most.
  web::ListenerLimits limits = web::ListenerLimits::FromSettings();
  limits.maxClientConnections = limits.maxConnections;
  web::Listener listener(router, limits);
  auto port = listener.start("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().message.c_str());
    return 1;
  }
  const unsigned loops = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  const int nginxPort = freePort();
  Nginx nginx(nginxPort, loops);

  // The click writer's complaints about the absent database go nowhere.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDOUT_FILENO);
  struct Row {
    int clients;
    Figures ours, theirs;
  };
  std::vector<Row> rows;
  for (int clients : {10, 100, 500}) rows.push_back({clients, drive(*port, clients, seconds), drive(nginxPort, clients, seconds)});
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);

  std::printf("short-link redirect, %d s per run, %u event loops / nginx workers\n", seconds, loops);
  std::printf("%8s | %12s %9s %9s | %12s %9s %9s | %s\n", "clients", "sorvane r/s", "p50", "p99", "nginx r/s", "p50",
              "p99", "rate vs nginx");
  for (const auto& r : rows)
    std::printf("%8d | %12.0f %9s %9s | %12.0f %9s %9s | %.2f\n", r.clients, r.ours.rate, r.ours.p50.c_str(),
                r.ours.p99.c_str(), r.theirs.rate, r.theirs.p50.c_str(), r.theirs.p99.c_str(),
                r.theirs.rate > 0 ? r.ours.rate / r.theirs.rate : 0.0);
  return 0;
}
