#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "search/search_syntax.h"

// How an interpreted search selects rows. The search counts and the search results start from
// the same set, so a result list always holds exactly the feeds and domains the counts count.
namespace feeds {

// "lower(<column>) LIKE <param>".
std::string like(std::string_view column, std::string_view param);

// The domain key of the source host in `column`, as two columns (host, TLD as text): the
// host split at its last dot, since a TLD label has none. For hosts that have a dot.
std::string domainKeyOf(std::string_view column);
// The second of those columns alone.
std::string domainTLDOf(std::string_view column);

// The feeds and domains a search finds, as common table expressions for a statement to start
// from ("WITH ..."): found_feeds(url, source_host, status, type, item_count),
// found_domains(host, tld, status, last_error, feeds_found) and search_capped(capped). Each of
// the search's patterns (a feed's host, URL, title or description, an item title, a domain's
// host) takes at most `cap` matching rows, the first the database comes to: a common word
// stops at the cap instead of reading every match, and a rare one is read through the
// patterns' trigram indexes. `capped` says whether a pattern stopped at the cap, so that the
// rows found are only some of those matching. The statements that start from the set share
// its plan, so the counts and the lists of one search see the same rows.
struct SearchSet {
  std::string with;
  std::vector<storage::Param> args;
  std::string itemsCapped;  // an expression: whether the item-title pattern stopped at the cap
};
SearchSet searchSet(const SearchFilter& s, int64_t cap);

// Whether the search's items are matched by title (the "item" and "all" kinds).
bool searchMatchesItems(const SearchFilter& s);
// Whether the search's domains are matched by host (the "domain" and "all" kinds); its set
// then names them domains_by_host(host, tld).
bool searchMatchesDomains(const SearchFilter& s);

}  // namespace feeds
