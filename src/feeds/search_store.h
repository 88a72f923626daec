#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "feeds/feed.h"
#include "feeds/item.h"
#include "feeds/search_conditions.h"
#include "storage/db.h"

// The dashboard search's statements, built from an interpreted search text.
namespace feeds {

// A page of the feeds the search finds (the ones its counts count), those whose words fit the
// pattern best first, then the newest; up to the first row that cannot be read, none on error.
std::vector<Feed> SearchFeeds(storage::DB& db, const SearchFilter& filter, int limit, int offset);
// The items of those feeds whose titles match the pattern, newest first, with the lead
// columns and updated_at; up to the first row that cannot be read, none on error.
std::vector<Item> SearchItemTitles(storage::DB& db, const std::vector<std::string>& feedURLs, std::string_view pattern,
                                   int limit);
// A page of the domains the search finds: rows (host, tld, status, last_error, feeds_found),
// most feeds first.
common::Result<storage::Rows> SearchDomainRows(storage::DB& db, const SearchConditions& where, int limit, int offset);

// The counts of the domains and feeds a search selects, keyed as the search counts reply:
// total_, pass_, skip_, hold_ and dead_ domains and feeds, empty_feeds and the rss_, atom_,
// json_ and unknown_feeds. A failed domain or feed count gives its error.
common::Result<std::map<std::string, int64_t>> CountSearch(storage::DB& db, const SearchConditions& where);
// The fifteen counts, keyed as in the reply, from the domains per status, the feeds per
// status (NULL as hold), the number of feeds without items and the feeds per type (NULL as
// unknown).
std::map<std::string, int64_t> SummarizeCounts(const std::map<std::string, int64_t>& domains,
                                               const std::map<std::string, int64_t>& feeds, int64_t empty,
                                               const std::map<std::string, int64_t>& types);

}  // namespace feeds
