#include "net/http_engine.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "common/worker_pool.h"
#include "support/event_server.h"
#include "support/http_server.h"
#include "support/local_web.h"

namespace {

using namespace std::chrono_literals;
using common::http::ClientOptions;
using common::http::Engine;
using common::http::Fetched;
using common::http::Request;
using support::Reply;
using support::ServedRequest;

support::LocalWeb* const web = support::LocalWebFor();

// Outcomes of requests handed to the engine, waited for together.
class Outcomes {
 public:
  std::function<void(Fetched)> slot(std::size_t i) {
    {
      std::lock_guard lock(mu_);
      if (got_.size() <= i) got_.resize(i + 1);
      pending_ += 1;
    }
    return [this, i](Fetched f) {
      std::lock_guard lock(mu_);
      got_[i].emplace(std::move(f));
      pending_ -= 1;
      done_.notify_all();
    };
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, limit, [&] { return pending_ == 0; });
  }
  Fetched& operator[](std::size_t i) { return *got_[i]; }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<std::optional<Fetched>> got_;
  int pending_ = 0;
};

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// libcurl's own error texts tell the milliseconds a connect took, which differ between runs.
std::string withoutElapsed(std::string message) {
  const std::size_t at = message.find(" after ");
  if (at == std::string::npos) return message;
  const std::size_t digits = at + 7, end = message.find_first_not_of("0123456789", digits);
  if (end == digits || message.compare(end, 3, " ms") != 0) return message;
  return message.replace(digits, end - digits, "N");
}

// CPU time of all of this process's threads.
std::chrono::nanoseconds processCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

class HttpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web->http->reset();
    web->https->reset();
    engine.Start();
  }
  support::HttpServer& http = *web->http;
  Engine engine{2};
};

TEST(HttpEngineSetup, LibcurlResolvesNamesWithoutBlocking) {
  EXPECT_TRUE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS)
      << "libcurl without the threaded resolver: a lookup would hold up every request of its fetch thread";
}

// Hundreds in flight at once on two threads: slow replies overlap, and hosts that never
// answer take their time limit without holding up the rest.
TEST_F(HttpEngineTest, KeepsManyRequestsInFlightBesideSlowAndSilentHosts) {
  http.onHost("fast.test", [](const ServedRequest& r, Reply& out) { out.body = "fast " + r.path; });
  http.onHost("slow.test", [](const ServedRequest& r, Reply& out) {
    std::this_thread::sleep_for(300ms);
    out.body = "slow " + r.path;
  });
  http.onHost("silent.test", [](const ServedRequest&, Reply&) { std::this_thread::sleep_for(4s); });
  constexpr int kFast = 50, kSlow = 40, kSilent = 10;
  // Room for a loaded machine: a hundred connections opened at once take a while.
  const ClientOptions options = ClientOptions::WithTimeout(3s);
  Outcomes out;
  const auto start = std::chrono::steady_clock::now();
  std::size_t n = 0;
  for (int i = 0; i < kFast; ++i) engine.Submit(get("http://fast.test/" + std::to_string(i)), options, {}, out.slot(n++));
  for (int i = 0; i < kSlow; ++i) engine.Submit(get("http://slow.test/" + std::to_string(i)), options, {}, out.slot(n++));
  for (int i = 0; i < kSilent; ++i)
    engine.Submit(get("http://silent.test/" + std::to_string(i)), options, {}, out.slot(n++));
  ASSERT_TRUE(out.wait(30s));
  const auto took = std::chrono::steady_clock::now() - start;
  // One after the other the slow ones alone would take 12 s and the silent ones 30 s.
  EXPECT_LT(took, 12s);
  EXPECT_EQ(engine.InFlight(), 0u);
  for (int i = 0; i < kFast + kSlow; ++i) {
    ASSERT_TRUE(out[i].result) << i << ": " << out[i].result.error().message;
    const std::string expected = (i < kFast ? "fast /" + std::to_string(i) : "slow /" + std::to_string(i - kFast));
    EXPECT_EQ(out[i].result->body, expected);
  }
  for (int i = kFast + kSlow; i < kFast + kSlow + kSilent; ++i) {
    ASSERT_FALSE(out[i].result);
    EXPECT_NE(out[i].result.error().message.find("time limit of 3000 ms exceeded (Client.Timeout exceeded while awaiting headers)"),
              std::string::npos)
        << out[i].result.error().message;
    EXPECT_FALSE(out[i].couldNotConnect) << "the silent host accepted the connection";
  }
}

// The engine sets up its handles where the blocking client does: every rule gives the same
// outcome both ways.
TEST_F(HttpEngineTest, AppliesTheClientsRulesAsTheBlockingClientDoes) {
  http.on("rules.test", "GET", "/big", [](const ServedRequest&, Reply& out) { out.body = std::string(5000, 'x'); });
  for (int i = 0; i < 12; ++i) {
    http.on("rules.test", "GET", "/hop" + std::to_string(i), [i](const ServedRequest&, Reply& out) {
      out.status = i % 2 ? 301 : 302;
      out.headers = {{"Location", "/hop" + std::to_string(i + 1)}};
    });
  }
  http.on("rules.test", "GET", "/hop12", [](const ServedRequest& r, Reply& out) { out.body = "arrived " + r.header("Referer"); });
  http.on("rules.test", "GET", "/short", [](const ServedRequest&, Reply& out) {
    out.status = 301;
    out.headers = {{"Location", "/hop9"}};
  });

  struct Case {
    const char* name;
    Request request;
    ClientOptions options;
  };
  auto capped = [](std::string url, std::size_t max, bool fail, bool keep) {
    Request r = get(std::move(url));
    r.maxBody = max;
    r.failOverLimit = fail;
    r.keepReadError = keep;
    return r;
  };
  Request head = get("http://rules.test/big");
  head.method = "HEAD";
  std::vector<Case> cases = {
      {"whole body", get("http://rules.test/big"), {}},
      {"body cut at the cap", capped("http://rules.test/big", 1000, false, false), {}},
      {"body over the cap fails", capped("http://rules.test/big", 1000, true, false), {}},
      {"body over the cap kept as a read error", capped("http://rules.test/big", 1000, true, true), {}},
      {"head", head, {}},
      {"redirects followed", get("http://rules.test/short"), {}},
      {"too many redirects", get("http://rules.test/hop0"), {}},
      {"redirects not followed", get("http://rules.test/hop0"), ClientOptions{.followRedirects = false}},
      {"unreachable host", get("http://127.0.0.1:1/"), {}},
  };
  Outcomes viaEngine;
  for (std::size_t i = 0; i < cases.size(); ++i) engine.Submit(cases[i].request, cases[i].options, {}, viaEngine.slot(i));
  ASSERT_TRUE(viaEngine.wait(30s));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    bool noConnection = false;
    auto blocking = common::http::Client(cases[i].options).Do(cases[i].request, &noConnection);
    const Fetched& engineOutcome = viaEngine[i];
    ASSERT_EQ(bool(blocking), bool(engineOutcome.result));
    EXPECT_EQ(noConnection, engineOutcome.couldNotConnect);
    if (!blocking) {
      EXPECT_EQ(withoutElapsed(blocking.error().message), withoutElapsed(engineOutcome.result.error().message));
      continue;
    }
    EXPECT_EQ(blocking->status, engineOutcome.result->status);
    EXPECT_EQ(blocking->body, engineOutcome.result->body);
    EXPECT_EQ(blocking->url, engineOutcome.result->url);
    EXPECT_EQ(blocking->redirects, engineOutcome.result->redirects);
    EXPECT_EQ(blocking->readError, engineOutcome.result->readError);
  }
  // Spot checks that the rules were in force at all.
  EXPECT_EQ(viaEngine[1].result->body.size(), 1000u);
  EXPECT_EQ(viaEngine[2].result.error().message,
            "Get \"http://rules.test/big\": response body too large (limit 1000 bytes)");
  EXPECT_FALSE(viaEngine[3].result->readError.empty());
  EXPECT_EQ(viaEngine[5].result->body, "arrived http://rules.test/hop11");
  EXPECT_NE(viaEngine[6].result.error().message.find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(viaEngine[7].result->status, 302);
  EXPECT_TRUE(viaEngine[8].couldNotConnect);
}

common::Task<void> fetchInto(Engine& engine, std::string url, std::vector<std::string>& errors, std::mutex& mu) {
  Fetched got = co_await common::http::Fetch(engine, get(std::move(url)), ClientOptions::WithTimeout(10s));
  std::lock_guard lock(mu);
  errors.push_back(got.result ? "answered" : got.result.error().message);
}

// A pool that stops gives its tasks a grace period, then cuts their requests short; the
// requests end at once instead of at their time limit.
TEST_F(HttpEngineTest, StoppingAPoolEndsItsRequestsInFlight) {
  http.onHost("quick.test", [](const ServedRequest&, Reply& out) { out.body = "ok"; });
  http.onHost("hanging.test", [](const ServedRequest&, Reply&) { std::this_thread::sleep_for(2s); });
  std::vector<std::string> errors;
  std::mutex mu;
  const auto start = std::chrono::steady_clock::now();
  {
    common::WorkerPool pool(2, 100);
    for (int i = 0; i < 20; ++i) {
      const std::string host = i < 5 ? "quick.test" : "hanging.test";
      ASSERT_TRUE(pool.Spawn(fetchInto(engine, "http://" + host + "/" + std::to_string(i), errors, mu), {}));
    }
    EXPECT_EQ(pool.InFlight(), 20u);
    pool.Finish(300ms);
    EXPECT_EQ(pool.InFlight(), 0u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "cut short, not waited for";
  ASSERT_EQ(errors.size(), 20u);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "answered"), 5);
  for (const std::string& e : errors) {
    if (e == "answered") continue;
    EXPECT_TRUE(e.starts_with("Get \"http://hanging.test/") && e.ends_with("\": stopped")) << e;
  }
  EXPECT_EQ(engine.InFlight(), 0u);
}

// The pool holds at most its bound in flight; a spawn waits for room.
TEST_F(HttpEngineTest, PoolBoundsTheTasksInFlight) {
  http.onHost("paced.test", [](const ServedRequest&, Reply& out) {
    std::this_thread::sleep_for(100ms);
    out.body = "ok";
  });
  std::vector<std::string> errors;
  std::mutex mu;
  common::WorkerPool pool(2, 4);
  std::size_t most = 0;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(pool.Spawn(fetchInto(engine, "http://paced.test/" + std::to_string(i), errors, mu), {}));
    most = std::max(most, pool.InFlight());
  }
  pool.Finish(10s);
  EXPECT_EQ(most, 4u);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "answered"), 12);
  std::stop_source stopped;
  stopped.request_stop();
  common::WorkerPool full(1, 1);
  ASSERT_TRUE(full.Spawn(fetchInto(engine, "http://paced.test/a", errors, mu), {}));
  EXPECT_FALSE(full.Spawn(fetchInto(engine, "http://paced.test/b", errors, mu), stopped.get_token()));
}

// An engine with nothing to do sleeps: with a connection kept for reuse and a pause far
// off to wait for, its threads wake a few times a second at most and spend next to no CPU.
TEST_F(HttpEngineTest, AnIdleEngineSpendsNoCpu) {
  http.onHost("idle.test", [](const ServedRequest&, Reply& out) { out.body = "idle"; });
  Outcomes out;
  engine.Submit(get("http://idle.test/"), {}, {}, out.slot(0));
  ASSERT_TRUE(out.wait(10s));
  ASSERT_TRUE(out[0].result) << out[0].result.error().message;
  std::stop_source never;
  engine.After(1h, never.get_token(), [] {});
  std::this_thread::sleep_for(100ms);
  const auto before = processCpu();
  std::this_thread::sleep_for(1s);
  // A thread that spins spends the whole second; CPU time does not grow with the machine's load.
  EXPECT_LT(processCpu() - before, 100ms);
}

// More requests in flight on one thread than a fixed cache of connections would hold: a
// host's next request still goes over the connection its last one used, so that it pays no
// new handshake. The crowd waits on requests that are never answered.
TEST(HttpEngineLoad, ConnectionsAreReusedWithThousandsInFlight) {
  support::EventServer server({}, [](const ServedRequest& r, Reply& out) {
    out.body = std::to_string(r.remotePort);
    return r.path != "/hold";
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Engine engine(1);
  engine.Start();
  constexpr std::size_t kCrowd = 1500;
  std::stop_source crowdStop;
  Outcomes crowd;
  for (std::size_t i = 0; i < kCrowd; ++i)
    engine.Submit(get(base + "/hold"), ClientOptions::WithTimeout(60s), crowdStop.get_token(), crowd.slot(i));
  Outcomes out;
  for (std::size_t i = 0; i < 2; ++i) {
    engine.Submit(get(base + "/again"), ClientOptions::WithTimeout(30s), {}, out.slot(i));
    ASSERT_TRUE(out.wait(40s));
    ASSERT_TRUE(out[i].result) << out[i].result.error().message;
  }
  EXPECT_GE(engine.InFlight(), kCrowd - 10) << "the crowd was to be in flight all along";
  EXPECT_EQ(out[0].result->body, out[1].result->body) << "the second request came over a new connection";
  crowdStop.request_stop();
  ASSERT_TRUE(crowd.wait(10s));
}

// An engine that goes while requests are in flight fails them rather than leaving them unanswered.
TEST(HttpEngineStop, RequestsInFlightFailWhenTheEngineStops) {
  web->http->reset();
  web->http->onHost("hanging.test", [](const ServedRequest&, Reply&) { std::this_thread::sleep_for(1500ms); });
  Outcomes out;
  std::stop_source owner;
  {
    Engine engine(1);
    engine.Start(owner.get_token());
    for (std::size_t i = 0; i < 5; ++i) engine.Submit(get("http://hanging.test/"), ClientOptions::WithTimeout(10s), {}, out.slot(i));
    std::this_thread::sleep_for(200ms);
    owner.request_stop();
    ASSERT_TRUE(out.wait(5s));
    std::size_t late = 5;
    engine.Submit(get("http://hanging.test/late"), {}, {}, out.slot(late));
    ASSERT_TRUE(out.wait(5s));
  }
  for (std::size_t i = 0; i < 6; ++i) {
    ASSERT_FALSE(out[i].result);
    EXPECT_TRUE(out[i].result.error().message.ends_with(": stopped")) << out[i].result.error().message;
  }
}

}  // namespace
