#include "feeds/schedule.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace feeds {

namespace {

constexpr std::chrono::seconds kStep{100};
constexpr std::chrono::days kRateWindow{28};
// Checks per mean interval between posts: an hourly feed is checked every 5 minutes.
constexpr int kChecksPerPost = 12;

std::string rateText(double perDay) {
  if (perDay >= 1) return fmt::format("{:.1f}/day", perDay);
  return fmt::format("{:.1f}/week", perDay * 7);
}

}  // namespace

std::chrono::seconds checkGap(int noUpdate) {
  // Linear back-off: every check without news adds another 100 seconds.
  return kStep * (int64_t(noUpdate) + 1);
}

common::Time calculateNextCrawl(const Feed& feed) { return common::Time::Now().Add(checkGap(feed.NoUpdate)); }

double postingRate(std::span<const Item> items, const common::Time& now) {
  const auto windowStart = now.instant - kRateWindow;
  // A date ahead of now is a publisher's mistake, not a post.
  const auto latest = now.instant + std::chrono::hours(1);
  int dated = 0, recent = 0;
  auto oldest = now.instant;
  for (const Item& item : items) {
    if (item.PubDate.IsZero() || item.PubDate.instant > latest) continue;
    ++dated;
    oldest = std::min(oldest, item.PubDate.instant);
    if (item.PubDate.instant >= windowStart) ++recent;
  }
  if (dated == 0) return -1;
  // A document whose items span less than the window tells the rate over their span.
  const std::chrono::microseconds span =
      std::clamp<std::chrono::microseconds>(now.instant - oldest, std::chrono::hours(1), kRateWindow);
  return recent / std::chrono::duration<double, std::ratio<86400>>(span).count();
}

Cadence nextCheckGap(const CadenceInput& in) {
  using std::chrono::seconds;
  Cadence out{checkGap(in.noUpdate), fmt::format("back-off: {} checks without news", in.noUpdate)};
  if (in.postsPerDay == 0) {
    out = {in.ceiling, "posting rate: none in 4 weeks"};
  } else if (in.postsPerDay > 0) {
    // Bounded before the conversion: a rate near zero gives no overflowing gap.
    const double perPost = std::min(86400.0 / in.postsPerDay / kChecksPerPost, 1e9);
    out = {std::max(kStep, seconds(int64_t(perPost))) + kStep * int64_t(in.noUpdate),
           "posting rate: " + rateText(in.postsPerDay)};
  }
  if (out.gap < in.minGap) out = {in.minGap, fmt::format("publisher's hint: at least {} s", in.minGap.count())};
  if (in.pushed && out.gap < kPushedSafetyPoll) out = {kPushedSafetyPoll, "pushed by hub: safety poll"};
  if (out.gap > in.ceiling) out = {in.ceiling, "ceiling: FEED_NOT_MODIFIED_MAX_SECONDS"};
  if (out.gap < kStep) out.gap = kStep;
  return out;
}

}  // namespace feeds
