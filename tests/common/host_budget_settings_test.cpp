#include <gtest/gtest.h>

#include <cstdlib>

#include "common/settings.h"
#include "support/printed.h"

namespace {

using namespace std::chrono_literals;

// The budget per site is one for all loops; the budgets of old, apart for crawling and
// checking, are named when still set, so an operator who slowed the crawl learns it no longer does.
TEST(HostBudgetSettings, OneBudgetAndAWarningForEachFormerSetting) {
  unsetenv("HOST_CONNECTIONS");
  unsetenv("HOST_DELAY_MS");
  std::string quiet = support::printedBy([] {
    const common::Settings s = common::Settings::FromEnvironment();
    EXPECT_EQ(s.hostConnections, 2);
    EXPECT_EQ(s.hostDelay, 250ms);
  });
  EXPECT_EQ(quiet.find("Warning"), std::string::npos) << quiet;

  setenv("HOST_CONNECTIONS", "3", 1);
  setenv("HOST_DELAY_MS", "0", 1);
  setenv("CRAWL_HOST_DELAY_MS", "5000", 1);
  setenv("CHECK_HOST_CONNECTIONS", "1", 1);
  std::string out = support::printedBy([] {
    const common::Settings s = common::Settings::FromEnvironment();
    EXPECT_EQ(s.hostConnections, 3);
    EXPECT_EQ(s.hostDelay, 0ms);
  });
  EXPECT_EQ(out,
            "Warning: CHECK_HOST_CONNECTIONS is no longer read; HOST_CONNECTIONS and HOST_DELAY_MS set the budget of "
            "every loop at a site\n"
            "Warning: CRAWL_HOST_DELAY_MS is no longer read; HOST_CONNECTIONS and HOST_DELAY_MS set the budget of every "
            "loop at a site\n");
}

}  // namespace
