/*
 * Checks that sleeping tasks and blocked queue waits end on a stop request, and that a task deaf
 * to the request is reported by name. Elapsed time is measured on the steady clock against bounds
 * far from the sleep lengths.
 */
#include "common/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/bounded_queue.h"

namespace common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Tasks, StopEndsSleepingTasksAtOnceAndJoinsThem) {
  Tasks tasks;
  std::atomic<int> ended{0};
  for (const char* name : {"one", "two", "three"}) {
    tasks.Start(name, [&](std::stop_token stop) {
      // SleepFor gives true after a full sleep and false on a stop, so this loop ends only through
      // the stop.
      while (SleepFor(stop, 1h)) {
      }
      ++ended;
    });
  }
  auto start = Clock::now();
  EXPECT_TRUE(tasks.Stop(5s).empty());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(ended.load(), 3);
}

TEST(Tasks, ATaskThatIgnoresTheStopIsNamedAfterTheBoundAndTheOthersAreJoined) {
  Tasks tasks;
  std::atomic<bool> release{false};
  std::atomic<bool> quickEnded{false};
  tasks.Start("stubborn", [&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  tasks.Start("quick", [&](std::stop_token stop) {
    SleepUntil(stop, std::chrono::system_clock::now() + 24h);
    quickEnded = true;
  });
  auto start = Clock::now();
  // The stubborn task never looks at its token, so Stop uses up its 200 ms and returns that one
  // name.
  EXPECT_EQ(tasks.Stop(200ms), std::vector<std::string>{"stubborn"});
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_TRUE(quickEnded);
  release = true;  // so the owner can join it as it goes
}

TEST(Tasks, SleepRunsItsCourseWithoutAStop) {
  std::stop_source never;
  auto start = Clock::now();
  EXPECT_TRUE(SleepFor(never.get_token(), 30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(BoundedQueue, WaitsGiveUpOnAStop) {
  BoundedQueue<int> queue(1);
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  EXPECT_EQ(queue.Pop(source.get_token()), std::nullopt);  // empty: waited until the stop
  EXPECT_TRUE(queue.TryPush(1));
  EXPECT_FALSE(queue.Push(2, source.get_token()));  // full and stopped: not queued
  EXPECT_EQ(queue.Pop(source.get_token()), std::nullopt);  // stopped: nothing more is taken
  // The stopped Pop left the 1 in place, and a Pop without a token still takes it.
  EXPECT_EQ(queue.Pop(), 1);
}

}  // namespace
}  // namespace common
