#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "parse/feed.h"
#include "search/feed_filter.h"
#include "parse/item.h"
#include "search/search_conditions.h"
#include "storage/db.h"

// The dashboard search's statements, built from an interpreted search text.
namespace feeds {

// How many rows each of a search's patterns takes at most (see searchSet).
inline constexpr int64_t kSearchCap = 500;

// A page of the feeds the search finds (the ones its counts count), those whose words fit the
// pattern best first, then the newest; up to the first row that cannot be read, none on error.
// `itemsCapped` when the search's item-title pattern stopped at kSearchCap: a common word.
struct FoundFeeds {
  std::vector<Feed> feeds;
  bool itemsCapped = false;
};
FoundFeeds SearchFeeds(storage::DB& db, const SearchFilter& filter, int limit, int offset);
// The items of those feeds whose titles match the pattern, newest first, with the lead
// columns and updated_at; up to the first row that cannot be read, none on error. `common`
// says whether more items than kSearchCap match (FoundFeeds::itemsCapped).
std::vector<Item> SearchItemTitles(storage::DB& db, const std::vector<std::string>& feedURLs, std::string_view pattern,
                                   bool common, int limit);
// A page of the domains the search finds: rows (host, tld, status, last_error, feeds_found),
// most feeds first.
common::Result<storage::Rows> SearchDomainRows(storage::DB& db, const SearchFilter& filter, int limit, int offset);

// The counts of the domains and feeds a search finds, keyed as the search counts reply:
// total_, pass_, skip_, hold_ and dead_ domains and feeds, empty_feeds and the rss_, atom_,
// json_ and unknown_feeds; `capped` when a pattern stopped at kSearchCap, so that each count
// is only a least number. A failed count gives its error.
struct SearchCounts {
  std::map<std::string, int64_t> counts;
  bool capped = false;
};
common::Result<SearchCounts> CountSearch(storage::DB& db, const SearchFilter& filter);
// The fifteen counts, keyed as in the reply, from the domains per status, the feeds per
// status (NULL as hold), the number of feeds without items and the feeds per type (NULL as
// unknown).
std::map<std::string, int64_t> SummarizeCounts(const std::map<std::string, int64_t>& domains,
                                               const std::map<std::string, int64_t>& feeds, int64_t empty,
                                               const std::map<std::string, int64_t>& types);

// Which domains the domain listing shows: those with a feed meeting `filter` (with the search:
// a feed of the search's set, or a domain the search finds by host) when one is given, else
// those whose feeds have items (counted) when `withItems`, else the table's own rows; under
// the TLD, status and search text given. Without a search, a filter that few feeds meet is
// listed from those feeds, one that many meet by walking in listing order until the page is
// full; `fewFeeds`, when set, is where the two ways meet, for tests that compare them.
struct DomainListing {
  const FeedFilter* filter = nullptr;
  SearchFilter search;
  bool withItems = false;
  std::string tld;
  std::string status;
  std::string searchText;
  std::optional<int64_t> fewFeeds = std::nullopt;
};
// A page of the listing: rows (host, tld, status, last_error, feeds_found or the feeds counted).
common::Result<storage::Rows> ListDomainRows(storage::DB& db, const DomainListing& which, int64_t limit, int64_t offset);
// Rows (url, title, type, status, publish_status, language, items counted now, source_host)
// of every feed of the hosts, under the filter when one is given, by host and URL.
common::Result<storage::Rows> FeedRowsOfHosts(storage::DB& db, const std::vector<std::string>& hosts,
                                              const FeedFilter* filter);
// The statements counting hosts per TLD give rows (tld, domain_count, capped) ordered by tld,
// `capped` when a pattern of the search stopped at kSearchCap (see searchSet), so that the
// counts are only least numbers.
// The hosts of the feeds that meet the feed filter and the search, per feed TLD.
Statement HostsPerFeedTLD(const FeedFilter& filter, const SearchFilter& search);
// The hosts the search finds per TLD: the domains' full names and the matching feeds' source
// hosts, by the query's kind and pattern (no host/TLD split).
Statement buildTLDSearchQuery(const SearchQuery& q);

}  // namespace feeds
