// The listener under idle, slow, oversized and crowding clients, on loopback; every case is
// bounded in connections, bytes and time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "raw_socket.h"
#include "running_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webtest::Socket;

web::ListenerLimits limits() {
  web::ListenerLimits l = web::ListenerLimits::FromSettings();
  return l;
}

// A short link answered from memory, as the root route answers a cached one.
web::Router redirectRouter(std::atomic<int>* slowRunning = nullptr, std::latch* release = nullptr) {
  web::Router router;
  router.handle(
      "/", [](const common::Request&, common::Response& res) { res.set_redirect("https://example.com/", 302); },
      web::Lane::Request, [](const common::Request&, common::Response& res) {
        res.set_redirect("https://example.com/", 302);
        return true;
      });
  router.handle(
      "/slow",
      [slowRunning, release](const common::Request&, common::Response& res) {
        ++*slowRunning;
        release->wait();
        res.set_content("done", "text/plain");
      },
      web::Lane::Long);
  router.handle("/json", [](const common::Request&, common::Response& res) { res.set_content("{}\n", "application/json"); });
  return router;
}

const std::string kProbe = "GET /abc HTTP/1.1\r\nHost: url.example\r\n\r\n";

// A probe on a fresh connection from an address of its own: its reply status and time.
std::pair<std::string, Clock::duration> probe(int port) {
  auto start = Clock::now();
  Socket s(port, "127.0.9.9");
  if (s.fd < 0 || !s.send(kProbe)) return {"", Clock::now() - start};
  std::string reply = s.receive(5000ms);
  return {reply.substr(0, reply.find("\r\n")), Clock::now() - start};
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(ListenerLimits, IdleAndSlowlorisConnectionsDoNotDelayAShortLink) {
  std::latch never(1);
  std::atomic<int> running{0};
  web::Router router = redirectRouter(&running, &never);
  webtest::RunningServer server(router, limits());
  std::vector<Socket> crowd;
  // 1,000 idle connections and 200 sending a head a byte at a time, from several addresses
  // so the per-client limit does not refuse them.
  for (int i = 0; i < 1200; ++i) {
    std::string source = "127.0.1." + std::to_string(1 + i / 200);
    crowd.emplace_back(server.port(), source.c_str());
    ASSERT_GE(crowd.back().fd, 0) << i;
    if (i >= 1000) crowd.back().send("GET /abc HTTP/1.1\r\nHo");
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 1000; i < crowd.size(); ++i) crowd[i].send("s");
    auto [status, took] = probe(server.port());
    EXPECT_EQ(status, "HTTP/1.1 302 Found");
    EXPECT_LT(took, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  never.count_down();
}

TEST(ListenerLimits, AHeadThatTakesTooLongIsCutOff) {
  web::ListenerLimits l = limits();
  l.headTimeout = 1s;
  web::Router router = redirectRouter();
  webtest::RunningServer server(router, l);
  Socket slow(server.port());
  ASSERT_TRUE(slow.send("GET /abc HTTP/1.1\r\n"));
  // A byte every 200 ms keeps the connection busy, but the head never completes.
  auto start = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - start < 4s) {
    slow.send("X");
    closed = slow.closedWithin(200ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(probe(server.port()).first, "HTTP/1.1 302 Found");
}

TEST(ListenerLimits, A400MiBBodyIsRefusedBeforeItIsRead) {
  web::Router router = redirectRouter();
  webtest::RunningServer server(router, limits());
  long before = residentBytes();
  {
    // Declared: refused on the head alone.
    Socket declared(server.port());
    declared.send("POST /abc HTTP/1.1\r\nHost: url.example\r\nContent-Length: 419430400\r\n\r\n");
    std::string reply = declared.receive(5000ms);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  }
  {
    // Streamed in chunks without a length: once past the limit the connection is closed (the
    // library cannot answer in the middle of a body), and the rest is never read.
    Socket streamed(server.port());
    streamed.send("POST /abc HTTP/1.1\r\nHost: url.example\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    std::string reply;
    size_t sent = 0;
    for (; sent < (size_t(400) << 20) && reply.empty(); sent += 0x10000) {
      if (!streamed.send(chunk)) break;
      pollfd p{streamed.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) reply = streamed.receive(1000ms);
    }
    if (reply.empty()) reply = streamed.receive(2000ms);
    EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 413")) << reply;
    EXPECT_LT(sent, size_t(8) << 20);
  }
  EXPECT_LT(residentBytes() - before, 20L << 20);
}

TEST(ListenerLimits, HugeHeadsAreRefusedWith431) {
  web::Router router = redirectRouter();
  webtest::RunningServer server(router, limits());
  long before = residentBytes();
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 8; ++i) {
    replies.push_back(std::async(std::launch::async, [&server, i] {
      Socket s(server.port(), ("127.0.2." + std::to_string(i + 1)).c_str());
      s.send("GET /abc HTTP/1.1\r\nHost: url.example\r\nX-Big: ");
      const std::string piece(0x10000, 'a');
      std::string reply;
      for (size_t sent = 0; sent < (size_t(60) << 20) && reply.empty(); sent += piece.size()) {
        if (!s.send(piece)) break;
        pollfd p{s.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) reply = s.receive(1000ms);
      }
      return reply.empty() ? s.receive(2000ms) : reply;
    }));
  }
  for (auto& reply : replies) {
    std::string got = reply.get();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431")) << got.substr(0, 200);
  }
  // Many header lines, each small.
  Socket many(server.port());
  std::string head = "GET /abc HTTP/1.1\r\nHost: url.example\r\n";
  for (int i = 0; i < 150; ++i) head += "X-" + std::to_string(i) + ": 1\r\n";
  many.send(head + "\r\n");
  EXPECT_TRUE(many.receive(2000ms).starts_with("HTTP/1.1 431"));
  EXPECT_LT(residentBytes() - before, 20L << 20);
}

TEST(ListenerLimits, OneClientAddressGetsItsShareOfConnections) {
  web::ListenerLimits l = limits();
  l.maxClientConnections = 20;
  web::Router router = redirectRouter();
  webtest::RunningServer server(router, l);
  std::vector<Socket> mine;
  for (int i = 0; i < 21; ++i) mine.emplace_back(server.port(), "127.0.3.1");
  // One of the 21 is closed: the last accepted, which need not be the last opened, since the
  // listener's threads take connections side by side. Generous: a loaded machine may take a
  // while to accept them all.
  std::vector<pollfd> polled;
  for (const Socket& s : mine) polled.push_back({s.fd, POLLIN, 0});
  const auto closedOnes = [&](std::chrono::milliseconds wait) {
    int closed = 0;
    if (::poll(polled.data(), polled.size(), int(wait.count())) > 0) {
      char buf[4096];
      for (pollfd& p : polled) {
        if (p.revents && ::recv(p.fd, buf, sizeof buf, 0) <= 0) {
          ++closed;
          p.fd = -1;  // no longer polled
        }
      }
    }
    return closed;
  };
  EXPECT_EQ(closedOnes(5000ms), 1);
  EXPECT_EQ(closedOnes(200ms), 0);
  EXPECT_EQ(probe(server.port()).first, "HTTP/1.1 302 Found");
}

TEST(ListenerLimits, AFullLongRequestPoolAnswers503WithRetryAfter) {
  web::ListenerLimits l = limits();
  l.longThreads = 1;
  l.longQueue = 0;
  std::latch release(1);
  std::atomic<int> running{0};
  web::Router router = redirectRouter(&running, &release);
  webtest::RunningServer server(router, l);
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: dashboard.example\r\n\r\n";
  Socket first(server.port()), second(server.port()), third(server.port());
  first.send(slow);
  while (running == 0) std::this_thread::sleep_for(1ms);
  second.send(slow);  // waits in the queue
  std::this_thread::sleep_for(50ms);
  third.send(slow);
  std::string refused = third.receive(2000ms);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(refused.find("Retry-After: 5"), std::string::npos) << refused;
  // The short links go on meanwhile.
  EXPECT_EQ(probe(server.port()).first, "HTTP/1.1 302 Found");
  release.count_down();
  EXPECT_TRUE(first.receive(2000ms).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(second.receive(2000ms).starts_with("HTTP/1.1 200"));
}

TEST(ListenerLimits, RepliesOnAReusedConnectionDoNotWaitForDelayedAcks) {
  web::Router router = redirectRouter();
  webtest::RunningServer server(router, limits());
  Socket s(server.port());
  const std::string request = "GET /json HTTP/1.1\r\nHost: dashboard.example\r\n\r\n";
  auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(s.send(request));
    std::string reply = s.receive(2000ms);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_NE(reply.find("X-Content-Type-Options: nosniff"), std::string::npos);
  }
  // With Nagle's algorithm each reply after the first would wait ~40 ms.
  EXPECT_LT(Clock::now() - start, 400ms);
}

}  // namespace
