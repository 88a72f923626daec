/*
 * Checks how requests to one web host are spaced and limited. URLs are reduced to a site key, and
 * uses with the same key share a fixed number of places and a least gap between starts. A place is
 * held by a permit for as long as the permit lives, while a refusal carries the time to wait. The
 * tests run on the real clock with short limits, so their sleeps must stay longer than the gap or
 * idle time they wait out.
 */
#include "polite/host_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using polite::HostGate;
using polite::HostUse;

// Small values keep the sleeps short. Tests that need another gap or number of places change a
// copy.
polite::HostLimits limits() {
  polite::HostLimits l;
  l.connections = 2;
  l.gap = 60ms;
  l.forgetAfter = 100ms;
  return l;
}

TEST(HostGate, SiteKeys) {
  EXPECT_EQ(polite::siteKey("https://www.Example.com/a"), "example.com");
  EXPECT_EQ(polite::siteKey("http://example.com"), "example.com");
  EXPECT_EQ(polite::siteKey("https://example.com:8443/"), "example.com:8443");
  EXPECT_EQ(polite::siteKey("https://blog.example.com/"), "blog.example.com");
  EXPECT_EQ(polite::siteKey("mailto:me@example.com"), "");
}

TEST(HostGate, EveryUseSharesTwoPlacesAndOneGapBetweenStarts) {
  // A gap far longer than a loaded machine's pauses between two calls.
  polite::HostLimits wide = limits();
  wide.gap = 250ms;
  HostGate gate(wide);
  auto first = gate.TryEnter("https://example.com/feed", HostUse::Check);
  ASSERT_TRUE(first);
  // The gap holds the next start back, on either form of the host and for every use.
  for (HostUse use : {HostUse::Check, HostUse::Crawl, HostUse::Picture}) {
    auto early = gate.TryEnter("https://www.example.com/other", use);
    ASSERT_FALSE(early);
    EXPECT_GT(early.error(), 0ms);
    EXPECT_LE(early.error(), 250ms);
  }
  // Another host is not held back.
  EXPECT_TRUE(gate.TryEnter("https://other.com/feed", HostUse::Check));
  // Longer than the 250 ms gap. After the second such pause the gap can no longer be the reason
  // for a refusal, only the two permits still held.
  std::this_thread::sleep_for(300ms);
  auto second = gate.TryEnter("http://example.com/logo.png", HostUse::Picture);
  ASSERT_TRUE(second);
  std::this_thread::sleep_for(300ms);
  for (HostUse use : {HostUse::Check, HostUse::Crawl, HostUse::Picture})
    EXPECT_FALSE(gate.TryEnter("https://example.com/feed3", use)) << "two in flight";
  first = std::unexpected(HostGate::Clock::duration{});  // gives its place back
  EXPECT_TRUE(gate.TryEnter("https://example.com/feed3", HostUse::Check));
}

TEST(HostGate, TheCrawlLeavesOnePlaceToTheOthers) {
  polite::HostLimits noGap = limits();
  // Without a gap, each refusal in this test comes from the places alone.
  noGap.gap = 0ms;
  HostGate gate(noGap);
  auto page = gate.TryEnter("https://crawled.com/", HostUse::Crawl);
  ASSERT_TRUE(page);
  // Of two places the crawl may hold one, so its second request is refused although a place is
  // free. Book and EnterNow keep to the same share; the check then takes the free place, and the
  // picture finds none.
  EXPECT_FALSE(gate.TryEnter("https://crawled.com/robots.txt", HostUse::Crawl));
  EXPECT_FALSE(gate.Book("https://crawled.com/a", HostUse::Crawl, 1s));
  EXPECT_FALSE(gate.EnterNow("https://crawled.com/a", HostUse::Crawl));
  auto check = gate.TryEnter("https://crawled.com/feed", HostUse::Check);
  ASSERT_TRUE(check);
  EXPECT_FALSE(gate.TryEnter("https://crawled.com/icon.png", HostUse::Picture));
  // With one place in all, the crawl may take it.
  polite::HostLimits one = noGap;
  one.connections = 1;
  HostGate single(one);
  auto only = single.TryEnter("https://small.com/", HostUse::Crawl);
  ASSERT_TRUE(only);
  EXPECT_FALSE(single.TryEnter("https://small.com/feed", HostUse::Check));
}

TEST(HostGate, TurnsWithinTheWaitAreBookedOneGapApart) {
  polite::HostLimits spaced = limits();
  spaced.gap = 100ms;
  HostGate gate(spaced);
  std::vector<HostGate::Clock::time_point> starts;
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    // Each call books the next free turn. The fifth would start at 400 ms, past the 300 ms wait;
    // it is refused and takes no turn, so the sixth is told much the same.
    auto start = gate.Book("https://booked.com/feed", HostUse::Check, 300ms);
    if (!start) {
      EXPECT_GT(start.error(), 300ms);
      refused += 1;
      continue;
    }
    starts.push_back(*start);
  }
  // Starts at 0, 100, 200 and 300 ms fit in the wait; the other two are told when to come back.
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(refused, 2);
  // Exactly equal, because each turn is counted from the booked one before it and not from the
  // moment of the call.
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], 100ms) << i;
  // A turn is taken once its time has come.
  std::this_thread::sleep_until(starts[0]);
  EXPECT_TRUE(gate.Claim("https://booked.com/feed", HostUse::Check));
}

TEST(HostGate, APauseHoldsBackTryEnterUntilItsEnd) {
  HostGate gate(limits());
  // Paused under the www form and asked for without it: both share one key. The checks allow a
  // minute for the time that passes.
  gate.Pause("https://www.paused.com/x", HostGate::Clock::now() + 1h);
  auto refused = gate.TryEnter("https://paused.com/feed", HostUse::Check);
  ASSERT_FALSE(refused);
  EXPECT_GT(refused.error(), 59min);
  EXPECT_GT(gate.PausedFor("http://paused.com"), 59min);
  EXPECT_EQ(gate.PausedFor("http://fine.com"), 0ms);
}

TEST(HostGate, EnterWaitsForThePlaceAndTheGap) {
  HostGate gate(limits());
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  const auto start = HostGate::Clock::now();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      HostGate::Permit permit = gate.Enter("https://one.com/page", HostUse::Crawl);
      int now = ++inFlight;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(10ms);
      // Counted down while the permit is still held; it is released at the end of the lambda. The
      // other way round, the next thread could enter first and the count would read 2.
      --inFlight;
    });
  }
  for (auto& t : threads) t.join();
  // One and not two, since a crawl leaves a place free.
  EXPECT_EQ(most.load(), 1);
  // Four starts, each at least one 60 ms gap after the one before.
  EXPECT_GE(HostGate::Clock::now() - start, 180ms);
}

TEST(HostGate, IdleHostsAreForgotten) {
  HostGate gate(limits());
  // The permits are dropped at once, so no host has a request in flight while the idle time runs.
  for (int i = 0; i < 50; ++i) (void)gate.TryEnter("https://h" + std::to_string(i) + ".com/", HostUse::Check);
  EXPECT_EQ(gate.HostsRemembered(), 50u);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(gate.HostsRemembered(), 0u);
}

}  // namespace
