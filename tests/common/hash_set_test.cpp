/*
 * Checks a set of 64-bit hashes shared between threads: who is told that a key is new, and whether
 * hash 0 is stored like others.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/hash_set.h"

namespace {

TEST(ConcurrentHashSet64, InsertsOnceAcrossGrowthAndThreads) {
  common::ConcurrentHashSet64 set;
  constexpr int kThreads = 8, kPerThread = 40000;
  // Atomic because eight threads add to it: 320000 inserts must count 40000 new keys.
  std::atomic<int> firstInserts{0};
  std::vector<std::thread> threads;
  // Every thread inserts the same keys: each key must be reported new exactly once.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i)
        if (set.Insert(common::HashText("https://host" + std::to_string(i) + ".example/"))) ++firstInserts;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(firstInserts.load(), kPerThread);
  EXPECT_EQ(set.Size(), size_t(kPerThread));
  EXPECT_TRUE(set.Contains(common::HashText("https://host7.example/")));
  EXPECT_FALSE(set.Contains(common::HashText("https://other.example/")));
}

TEST(ConcurrentHashSet64, ZeroHashIsAnOrdinaryValue) {
  common::ConcurrentHashSet64 set;
  // Asked before the first insert, so a set that marks free slots with 0 can't report it as
  // present.
  EXPECT_FALSE(set.Contains(0));
  EXPECT_TRUE(set.Insert(0));
  EXPECT_FALSE(set.Insert(0));
  EXPECT_TRUE(set.Contains(0));
}

}  // namespace
