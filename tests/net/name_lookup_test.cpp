/*
 * Checks name resolution from two sides: the lookup object driven by hand on an epoll set, and a
 * whole fetch whose target is a name. The environment object sets the process's variables and
 * opens the canary before either test body runs. The second test aims its URL at the canary's
 * port, so a connection that got past the address check would be counted there.
 */
#include "net/name_lookup.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_engine.h"
#include "support/canary.h"

namespace {

using namespace std::chrono_literals;
using common::http::NameLookups;

// No connect-to rules in this process, so the fetch engine looks names up itself; the one
// address let through is 127.0.0.2, and a canary on 127.0.0.1 must see no connection.
struct NamedWeb : ::testing::Environment {
  void SetUp() override {
    canary = std::make_unique<support::Canary>(std::vector<std::string>{"127.0.0.1"});
    unsetenv("HTTP_CONNECT_TO");
    setenv("HTTP_ALLOW_ADDRESSES", "127.0.0.2", 1);
  }
  void TearDown() override { canary.reset(); }
  std::unique_ptr<support::Canary> canary;
};

// Registered during static initialization; GoogleTest owns the object and deletes it, so the tests
// only borrow this pointer.
NamedWeb* const web = static_cast<NamedWeb*>(::testing::AddGlobalTestEnvironment(new NamedWeb));

TEST(NameLookups, AnswersOnTheCallersEpollSet) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  // Empty means no answer yet, which stays distinct from an answer with no addresses.
  std::optional<std::vector<std::string>> got;
  {
    // The inner scope destroys the lookups before the epoll descriptor they were given is closed.
    NameLookups lookups(epoll);
    lookups.Start("localhost", [&](std::vector<std::string> addresses) { got = std::move(addresses); });
    for (int rounds = 0; !got && rounds < 100; ++rounds) {
      epoll_event events[8];
      // A negative WaitMs() becomes 50 ms, because epoll_wait would block without limit on -1.
      const int n = epoll_wait(epoll, events, 8, lookups.WaitMs() < 0 ? 50 : lookups.WaitMs());
      for (int i = 0; i < n; ++i) lookups.OnEvent(events[i].data.fd, events[i].events);
      lookups.OnTimeouts();
    }
  }
  close(epoll);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"127.0.0.1"});
}

TEST(NameLookups, TheGuardRefusesTheAddressANameLookedUpByTheEngineGives) {
  common::http::Engine engine(1);
  engine.Start();
  std::mutex mu;
  std::condition_variable ended;
  std::optional<common::http::Fetched> got;
  common::http::Request request;
  request.url = "http://localhost:" + std::to_string(web->canary->port()) + "/";
  engine.Submit(request, common::http::ClientOptions::WithTimeout(2s), {}, [&](common::http::Fetched f) {
    std::lock_guard lock(mu);
    got.emplace(std::move(f));
    ended.notify_all();
  });
  std::unique_lock lock(mu);
  // The predicate also covers a callback that ran before this wait began.
  ASSERT_TRUE(ended.wait_for(lock, 10s, [&] { return got.has_value(); }));
  ASSERT_FALSE(got->result);
  EXPECT_TRUE(got->result.error().message.ends_with(": destination not allowed: 127.0.0.1 is a loopback address"))
      << got->result.error().message;
  EXPECT_EQ(web->canary->connections(), 0);
}

}  // namespace
