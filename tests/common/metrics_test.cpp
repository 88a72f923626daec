/*
 * Checks the registry's text output for gauges, counters, histograms and labelled counters, then
 * that updates from several threads are not lost. Metrics are registered once and updated through
 * the references the Add calls return.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/metrics.h"

namespace {

using common::metrics::Registry;

TEST(Metrics, TextFormatOfEveryKindSortedByName) {
  Registry r;
  r.AddGauge("b_gauge", "A gauge.").Set(-3);
  auto& c = r.AddCounter("a_total", "Line one\nand a \\ backslash.");
  c.Inc();
  c.Inc(4);
  auto& h = r.AddHistogram("c_seconds", "Durations.", {0.5, 1});
  // Buckets are cumulative: 0.25 and 0.5 make 2 for the first, 0.75 raises the next to 3, and 3.0
  // lies above both bounds and shows only in +Inf, 4.
  for (double v : {0.25, 0.5, 0.75, 3.0}) h.Observe(v);
  // The label set given here is rendered at 0 before any update; others appear once With asks for
  // them.
  auto& f = r.AddCounters("d_total", "By outcome.", {"outcome", "code"}, {{"ok", "200"}});
  f.With({"bad \"x\"\n\\", "500"}).Inc(2);

  EXPECT_EQ(r.Render(),
            "# HELP a_total Line one\\nand a \\\\ backslash.\n"
            "# TYPE a_total counter\n"
            "a_total 5\n"
            "# HELP b_gauge A gauge.\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge -3\n"
            "# HELP c_seconds Durations.\n"
            "# TYPE c_seconds histogram\n"
            "c_seconds_bucket{le=\"0.5\"} 2\n"  // an observation on a bound counts into that bucket
            "c_seconds_bucket{le=\"1\"} 3\n"
            "c_seconds_bucket{le=\"+Inf\"} 4\n"
            "c_seconds_sum 4.5\n"
            "c_seconds_count 4\n"
            "# HELP d_total By outcome.\n"
            "# TYPE d_total counter\n"
            "d_total{outcome=\"bad \\\"x\\\"\\n\\\\\",code=\"500\"} 2\n"
            "d_total{outcome=\"ok\",code=\"200\"} 0\n");
}

TEST(Metrics, ConcurrentUpdatesAreAllCounted) {
  Registry r;
  auto& f = r.AddCounters("hits_total", "Hits.", {"kind"});
  auto& h = r.AddHistogram("t_seconds", "T.", {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        f.With({t % 2 ? "odd" : "even"}).Inc();
        h.Observe(0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of each parity add 1000 each. The sum is exact, as multiples of 0.5 this small
  // add without rounding.
  EXPECT_EQ(f.With({"odd"}).Value(), 4000u);
  EXPECT_EQ(f.With({"even"}).Value(), 4000u);
  EXPECT_EQ(h.Count(), 8000u);
  EXPECT_DOUBLE_EQ(h.Sum(), 4000.0);
}

}  // namespace
