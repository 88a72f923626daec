#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "parse/feed.h"
#include "storage/db.h"

namespace storage {
class DB;
class Row;
class Rows;
}  // namespace storage

// The statements on the `feeds` table.
namespace feeds {

// Upserts the whole record; the first save's discovered_at, source_url, source_host and tld
// are kept. An empty PublishStatus is stored as the default for a new feed. Without
// writePublishing an existing row keeps its publish status and account (a check must not
// undo what the dashboard changed while it ran).
common::Result<void> saveFeed(storage::DB& db, const Feed& feed, bool writePublishing = true);
// One check of a feed as its page lists it.
struct CheckRecord {
  common::Time At;
  std::optional<int> HttpStatus;  // none when no reply came
  bool Conditional = false;       // the request named the version it had (ETag, Last-Modified)
  int64_t ItemsWritten = 0;       // items new or changed
  int64_t DurationMs = 0;
  std::string Error;
};
// Checks kept per feed; a later one overwrites the oldest.
inline constexpr int kChecksKept = 10;
// saveFeed and the check in its ring of the feed's last checks, in one statement.
common::Result<void> saveCheckedFeed(storage::DB& db, const Feed& feed, bool writePublishing,
                                     const CheckRecord& check);
// The feed's kept checks, newest first.
common::Result<std::vector<CheckRecord>> GetFeedChecks(storage::DB& db, std::string_view feedURL);
// Inserts the record unless its URL is stored already; true when it was new. The database
// decides, so of several crawls (on any nodes) that find one feed at once, one stores it.
common::Result<bool> saveNewFeed(storage::DB& db, const Feed& feed);
// The feed stored under normalizeURL(feedURL); none when there is no such row.
common::Result<std::optional<Feed>> getFeed(storage::DB& db, std::string_view feedURL);
// Whether normalizeURL(feedURL) is stored; false on any database error.
bool feedExists(storage::DB& db, std::string_view feedURL);
common::Result<int64_t> GetFeedCountByHost(storage::DB& db, std::string_view host);
// Feeds with status pass whose next check is due, those with most checks without news first.
common::Result<std::vector<Feed>> GetFeedsDueForCheck(storage::DB& db, int limit);
// The due feeds of the check loop (kClaimFeedsSQL): those above, then feeds held by failures
// that are due for their retry; each made due again only after `lease` in the same
// statement, so a feed is handed to one check at a time; the check's save then sets its
// real next time. Only feeds of sites that no other node leases are taken, and their sites
// are leased to `node` for `lease` (renewed by each claim that takes one of their feeds), so
// one node at a time checks a site and its host gate's limits hold for all nodes. A caller
// that claims alone (a test, a benchmark) may leave `node` empty.
common::Result<std::vector<Feed>> ClaimFeedsDueForCheck(storage::DB& db, int limit, std::chrono::seconds lease,
                                                        std::string_view node = "");
// A feed the check loop claimed, and when (on this node's clock, as checks record last_crawled_at).
struct FeedClaim {
  std::string url;
  common::Time at;
};
// Claimed feeds whose checks did not start (or were cut short) are due again at once,
// unless a check of theirs was recorded since the claim; the rows changed.
common::Result<int64_t> ReleaseFeedClaims(storage::DB& db, const std::vector<FeedClaim>& claims);
// The node's site leases end (at its stop, once its checks have ended).
common::Result<int64_t> ReleaseCheckHosts(storage::DB& db, std::string_view node);
// Site leases that ran out are removed (their sites are free already); the rows removed.
common::Result<int64_t> ForgetEndedCheckHosts(storage::DB& db);
// Moves the feed stored at `from` to the normalized URL `to`, with its items, short links and
// publishing state, in one transaction; into the row already stored there, if any, whose
// own items, publishing and discovery facts are kept.
common::Result<void> MoveFeed(storage::DB& db, std::string_view from, std::string_view to);
// A claimed feed whose host could not take the check now, and when the host is free.
struct DeferredCheck {
  std::string url;
  std::chrono::milliseconds wait;
};
// Each feed is made due again after its wait, all in one statement.
common::Result<void> DeferFeedChecks(storage::DB& db, const std::vector<DeferredCheck>& feeds);
common::Result<std::vector<Feed>> GetFeedsByHost(storage::DB& db, std::string_view host);
// Sets the publish status and account; approving without an account derives the feed's handle.
common::Result<void> SetPublishStatus(storage::DB& db, std::string_view feedURL, std::string_view status,
                                      std::string_view account);
common::Result<std::vector<Feed>> GetFeedsByPublishStatus(storage::DB& db, std::string_view status);
// Held feeds with items whose checks pass, those with most items first.
common::Result<std::vector<Feed>> GetPublishCandidates(storage::DB& db, int limit);
// The feed columns in record order.
inline constexpr char kFeedColumns[] =
    "url, type, category, title, description, language, site_url, discovered_at, last_crawled_at, "
    "next_crawl_at, last_build_date, etag, last_modified, status, last_error, last_error_at, source_url, "
    "source_host, tld, item_count, oldest_item_date, newest_item_date, no_update, publish_status, "
    "publish_account, failing_since, fail_count, content_hash, posts_per_day, min_check_seconds, check_reason, "
    "pushed_until";
// The feed claim of the check loop ($1 the limit, $2 the lease in seconds, $3 the node): the due feeds
// with status pass, those with most checks without news first, then, with the room left,
// the feeds held by failures whose retry time has come, the longest waiting first. Each
// branch reads its own partial index of the feeds' schedule (feed_schedule, which triggers
// keep); the chosen rows are made due again after the lease in the same statement, so a
// feed is handed to one check at a time.
extern const std::string kClaimFeedsSQL;
// "SELECT <kFeedColumns> FROM feeds <rest>".
std::string selectFeeds(std::string_view rest);
// Rows of the feed columns, in record order, as records: the lenient read, where a NULL
// type or status reads as empty and a NULL or empty category as "main".
common::Result<std::vector<Feed>> scanFeeds(const storage::Rows& rows);
// One such row, read the same way; for lists that keep the rows before one that cannot be read.
common::Result<Feed> scanFeedRow(const storage::Row& row);

// Publishing.

// A feed's publishing failed: the error and its time are stored and the publish loop leaves
// the feed alone for firstRetry, doubled with every failure in a row up to a day.
common::Result<void> RecordPublishFailure(storage::DB& db, std::string_view feedURL, std::string_view error,
                                          std::chrono::milliseconds firstRetry);
// The feed's account works (it posted, or the PDS judged one of its items): its failures in a
// row are forgotten and its error becomes "<n> items refused; last: <reason>" for its
// unpublished refused items, or none when it has none.
common::Result<void> ShowRefusedItems(storage::DB& db, std::string_view feedURL);
// Approved feeds whose last publishing failed.
common::Result<int64_t> CountFailingPublishedFeeds(storage::DB& db);

struct PublishFailure {
  std::string Error;
  common::Time At;
};
// The last publishing failure of every approved feed that has one, by feed URL.
common::Result<std::map<std::string, PublishFailure>> GetPublishFailures(storage::DB& db);

// Stores the feed's account handle; with onlyWhenUnset only where it has none yet.
common::Result<void> SetPublishAccount(storage::DB& db, std::string_view feedURL, std::string_view account,
                                       bool onlyWhenUnset = false);
common::Result<void> ClearPublishAccount(storage::DB& db, std::string_view feedURL);
// The stored account of a feed that is approved and passes its checks; none when it has no
// account (or on a database error).
std::optional<std::string> GetPublishingAccount(storage::DB& db, std::string_view feedURL);
// Feeds other than feedURL whose stored account is `handle` or its bare `name`.
common::Result<int64_t> CountAccountHolders(storage::DB& db, std::string_view feedURL, std::string_view handle,
                                            std::string_view name);

// What an account's profile is made from.
struct FeedProfile {
  std::string URL, Title, Description, SiteURL, SourceHost, Account;
};
// The feed's profile fields (Account left empty).
common::Result<FeedProfile> GetFeedProfile(storage::DB& db, std::string_view feedURL);
// Every feed with an account; rows that cannot be read are passed over.
common::Result<std::vector<FeedProfile>> GetFeedProfilesWithAccounts(storage::DB& db);

struct PublishingReset {
  int64_t AccountsCleared = 0, ItemsCleared = 0, StatusesReset = 0;
};
// Every feed loses its account and goes back to hold, every item is unpublished.
common::Result<PublishingReset> ResetAllPublishing(storage::DB& db);

// Dashboard lists.

// The row (url, type, category, title, description, language, site_url, discovered_at,
// last_crawled_at, next_crawl_at, last_build_date, status, last_error, the items counted now,
// oldest_item_date, newest_item_date, publish_status, publish_account, source_host,
// publish_error, publish_error_at, check_reason, whether a hub pushes it now, the hub its WebSub
// subscription names, that subscription's lease end while active) of the feed stored under
// exactly this URL; no row when none.
common::Result<storage::Rows> GetFeedDetailsRow(storage::DB& db, std::string_view url);
// Pages of rows (url, title, type, category, source_host, tld, status, last_error, item_count,
// publish_status, language) in URL order: of one check status, of one publish status (all
// feeds when empty), or of the filter's TLD, source host, status and languages (each left
// out when empty; "unknown" stands for no language).
common::Result<storage::Rows> ListFeedsByStatus(storage::DB& db, std::string_view status, int64_t limit,
                                                int64_t offset);
common::Result<storage::Rows> ListFeeds(storage::DB& db, std::string_view publishStatus, int64_t limit,
                                        int64_t offset);
struct FeedListFilter {
  std::string_view TLD, Domain, Status;
  const std::vector<std::string>& Languages;
};
common::Result<storage::Rows> FilterFeeds(storage::DB& db, const FeedListFilter& filter, int64_t limit,
                                          int64_t offset);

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

// A feed's publishing account and the PDS it is stored on (publish_pds; none when NULL).
struct PublishAccount {
  std::string account;
  std::optional<std::string> pds;
};
// The distinct publishing accounts of the host's feeds, sorted; empty when the query fails.
std::vector<PublishAccount> publishAccountsOfHost(storage::DB& db, std::string_view host);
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
