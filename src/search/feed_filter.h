#pragma once

#include <string>
#include <vector>

#include "search/search_syntax.h"
#include "storage/sql_builder.h"

namespace feeds {

// How a feed without a type fares when regular types and "empty" are excluded together:
// the domain listing lets it through, the TLD counts leave it out.
enum class UntypedFeeds { Pass, LeftOut };

// The selection of feeds by their publish status and type that /api/domains and /api/tlds
// read from feedStatuses, feedTypes and feedMode.
struct FeedFilter {
  std::vector<std::string> statuses;  // publish statuses, the pieces of feedStatuses as they are
  std::vector<std::string> types;     // the regular types among the pieces of feedTypes
  bool withoutItems = false;          // the piece "empty": feeds whose stored item_count is NULL or 0
  std::string mode;                   // feedMode as given; "exclude" turns both lists into exclusions

  bool excludes() const { return mode == "exclude"; }
  bool hasLists() const { return !statuses.empty() || !types.empty() || withoutItems; }

  // The status condition, then the type condition, on the feeds aliased f.
  void addConditions(storage::SqlConditions& sql, UntypedFeeds untyped) const;
};

}  // namespace feeds
