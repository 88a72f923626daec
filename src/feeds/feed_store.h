#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/db.h"

namespace feeds {

// Used by the domain views.

// A feed of one source host as /api/domainFeeds lists it; NULL texts read as "".
struct HostFeed {
  std::string url;
  std::string title;
  std::string type;
  std::string status;
  std::string last_error;
  int64_t item_count = 0;
  std::string publish_status;
  std::string language;
};
// The feeds whose source_host is exactly the full host name, by URL.
common::Result<std::vector<HostFeed>> feedsOfHost(storage::DB& db, std::string_view host, int64_t limit,
                                                  int64_t offset);

// A source host and its number of feeds.
struct HostFeedCount {
  std::string host;
  int64_t feeds = 0;
};
// A (TLD, source host) key of the feed counts per host.
struct HostKey {
  std::string tld;
  std::string host;
};
// A page of the feed counts per (TLD, source host), in that order, of feeds with both set:
// from the given key on (else from the start), `offset` rows skipped, at most `limit` rows;
// with the keys of its first row and of the row after it, where there is one.
struct HostFeedCountPage {
  std::vector<HostFeedCount> hosts;
  std::optional<HostKey> first;
  std::optional<HostKey> next;
};
common::Result<HostFeedCountPage> feedCountsPerHost(storage::DB& db, const std::optional<HostKey>& from,
                                                    int64_t offset, int64_t limit);

// The distinct publishing accounts of the host's feeds, sorted; empty when the query fails.
std::vector<std::string> publishAccountsOfHost(storage::DB& db, std::string_view host);
// The URLs of the host's feeds; empty when the query fails.
std::vector<std::string> feedURLsOfHost(storage::DB& db, std::string_view host);

// What a moderation update did to a host's feeds: the rows it changed, and how many of those
// it left publishing.
struct FeedsModerated {
  int64_t changed = 0;
  int64_t publishing = 0;
};
// Denied: each feed skipped, its publish status remembered (the first remembered one kept).
common::Result<FeedsModerated> denyFeedsOfHost(storage::Tx& tx, std::string_view host);
// Undenied: each feed passed, its remembered publish status back (hold when none).
common::Result<FeedsModerated> restoreFeedsOfHost(storage::Tx& tx, std::string_view host);
// Deletes the host's feeds; the rows deleted.
common::Result<int64_t> deleteFeedsOfHost(storage::Tx& tx, std::string_view host);

}  // namespace feeds
