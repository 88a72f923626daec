#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "feeds/search_syntax.h"

// How an interpreted search selects rows: one condition on `domains d` and one on `feeds f`,
// over the same bound arguments. The search counts and the search results both use them, so
// a result list always holds exactly the feeds the counts count.
namespace feeds {

struct SearchConditions {
  std::string domains;
  std::string feeds;
  std::vector<storage::Param> args;
};

// "lower(<column>) LIKE <param>".
std::string like(std::string_view column, std::string_view param);

// Whether feed f has an item whose title matches the LIKE pattern in `param`: as a set of
// matching feeds, for a condition of its own; tested per feed, beside other conditions.
std::string itemTitleMatches(std::string_view param);
std::string itemTitleExists(std::string_view param);

SearchConditions searchConditions(const SearchFilter& s);

// The domains and feeds under one TLD, with a non-empty search only those whose host matches
// it (compared as a LIKE pattern, never split).
SearchConditions tldConditions(const std::string& tld, const std::string& search);

// Whether the search's items are matched by title (the "item" and "all" kinds).
bool searchMatchesItems(const SearchFilter& s);

}  // namespace feeds
