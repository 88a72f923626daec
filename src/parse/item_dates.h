#pragma once

#include "common/time.h"
#include "parse/feed.h"

namespace feeds {

// The earliest and latest item dates of one parsed document; undated items do not count.
struct ItemDateRange {
  common::Time oldest{}, newest{};

  void add(const common::Time& date) {
    if (date.IsZero()) return;
    if (oldest.IsZero() || date < oldest) oldest = date;
    if (newest.IsZero() || date > newest) newest = date;
  }
  // Leaves the feed's dates as they were when no item had a date.
  void applyTo(Feed& feed) const {
    if (oldest.IsZero()) return;
    feed.OldestItemDate = oldest;
    feed.NewestItemDate = newest;
  }
};

}  // namespace feeds
