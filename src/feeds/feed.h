#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace core {
struct Crawler;
}
namespace storage {
class Row;
class Rows;
}

// A feed the service knows: one row of the `feeds` table. Times use the zero time for
// "absent"; the nullable columns are NULL exactly when their field is empty or zero.
namespace feeds {

// Check status (Feed::Status).
inline constexpr char StatusPass[] = "pass";  // checked on schedule; every new feed starts here
inline constexpr char StatusHold[] = "hold";  // the last checks failed; retried with growing gaps
inline constexpr char StatusSkip[] = "skip";  // its domain was skipped or denied by moderation
inline constexpr char StatusDead[] = "dead";  // gone: its top-level domain left the registry, or it failed for too long

// Publish status (Feed::PublishStatus); a NULL column reads as hold.
inline constexpr char PublishHold[] = "hold";  // not published, a candidate for approval
inline constexpr char PublishPass[] = "pass";  // approved: new items are posted to its account
inline constexpr char PublishSkip[] = "skip";  // never published

// Categories (Feed::Category).
inline constexpr char CategoryMain[] = "main";
inline constexpr char CategoryComments[] = "comments";
inline constexpr char CategoryPodcast[] = "podcast";
inline constexpr char CategoryAuthor[] = "author";
inline constexpr char CategoryCategory[] = "category";
inline constexpr char CategoryArticle[] = "article";

// Field order is the column order of every feed read. JSON names are the column names;
// no reply sends this record as it is.
struct Feed {
  std::string URL{};              // url: normalized (no scheme, no leading "www."), primary key
  std::string Type{};             // type: "rss", "atom", "json" or "unknown"
  std::string Category{};         // category: one of the categories above, default "main"
  std::string Title{};            // title, nullable
  std::string Description{};      // description, nullable
  std::string Language{};         // language, nullable: as the document gives it
  std::string SiteURL{};          // site_url, nullable: normalized like URL
  common::Time DiscoveredAt{};    // discovered_at: first save; never changed afterwards
  common::Time LastCrawledAt{};   // last_crawled_at, nullable
  common::Time NextCrawlAt{};     // next_crawl_at, nullable: next due check
  common::Time LastBuildDate{};   // last_build_date, nullable: the document's own build time
  std::string ETag{};             // etag, nullable: sent back as If-None-Match
  std::string LastModified{};     // last_modified, nullable: sent back as If-Modified-Since
  std::string Status{};           // status: check status above
  std::string LastError{};        // last_error, nullable: cleared by a successful check
  common::Time LastErrorAt{};     // last_error_at, nullable: kept after success
  std::string SourceURL{};        // source_url, nullable: page that linked the feed (kept from the first save)
  std::string SourceHost{};       // source_host, nullable: full host whose crawl found it (kept)
  std::string TLD{};              // tld, nullable: getTLD(SourceHost) (kept)
  int ItemCount = 0;              // item_count: items in the last parsed document
  common::Time OldestItemDate{};  // oldest_item_date, nullable
  common::Time NewestItemDate{};  // newest_item_date, nullable
  int NoUpdate = 0;               // no_update: consecutive checks without news
  std::string PublishStatus{};    // publish_status: publish status above; empty takes the default on save
  std::string PublishAccount{};   // publish_account, nullable: handle of the feed's PDS account
  common::Time FailingSince{};    // failing_since, nullable: first failure of the current run of failed checks
  int Failures = 0;               // fail_count: checks failed in a row, sets the retry gap
  std::string ContentHash{};      // content_hash, nullable: hash of the last document read
};

// The category a feed URL suggests: comments, podcast, author, category or article pages,
// else main.
std::string classifyFeed(std::string_view feedURL);
// "comments" for a still-main feed titled "Comments on:" or "Comments for:", else category.
std::string classifyFeedByTitle(std::string_view title, std::string_view category);

// Upserts the whole record; the first save's discovered_at, source_url, source_host and tld
// are kept. An empty PublishStatus is stored as the default for a new feed. Without
// writePublishing an existing row keeps its publish status and account (a check must not
// undo what the dashboard changed while it ran).
common::Result<void> saveFeed(core::Crawler& c, const Feed& feed, bool writePublishing = true);
// Inserts the record unless its URL is stored already; true when it was new. The database
// decides, so of several crawls (on any nodes) that find one feed at once, one stores it.
common::Result<bool> saveNewFeed(core::Crawler& c, const Feed& feed);
// The feed stored under normalizeURL(feedURL); none when there is no such row.
common::Result<std::optional<Feed>> getFeed(core::Crawler& c, std::string_view feedURL);
// Whether normalizeURL(feedURL) is stored; false on any database error.
bool feedExists(core::Crawler& c, std::string_view feedURL);
common::Result<int64_t> GetFeedCountByHost(core::Crawler& c, std::string_view host);
// Feeds with status pass whose next check is due, those with most checks without news first.
common::Result<std::vector<Feed>> GetFeedsDueForCheck(core::Crawler& c, int limit);
// The due feeds of the check loop (kClaimFeedsSQL): those above, then feeds held by failures
// that are due for their retry; each made due again only after `lease` in the same
// statement, so a feed is handed to one check at a time; the check's save then sets its
// real next time.
common::Result<std::vector<Feed>> ClaimFeedsDueForCheck(core::Crawler& c, int limit, std::chrono::seconds lease);
// Moves the feed stored at `from` to the normalized URL `to`, with its items, short links and
// publishing state, in one transaction; into the row already stored there, if any, whose
// own items, publishing and discovery facts are kept.
common::Result<void> MoveFeed(core::Crawler& c, std::string_view from, std::string_view to);
// A claimed feed whose host could not take the check now is made due again after `wait`.
common::Result<void> DeferFeedCheck(core::Crawler& c, std::string_view feedURL, std::chrono::milliseconds wait);
common::Result<std::vector<Feed>> GetFeedsByHost(core::Crawler& c, std::string_view host);
// Sets the publish status and account; approving without an account derives the feed's handle.
common::Result<void> SetPublishStatus(core::Crawler& c, std::string_view feedURL, std::string_view status,
                                      std::string_view account);
common::Result<std::vector<Feed>> GetFeedsByPublishStatus(core::Crawler& c, std::string_view status);
// Held feeds with items whose checks pass, those with most items first.
common::Result<std::vector<Feed>> GetPublishCandidates(core::Crawler& c, int limit);
// The feed columns in record order.
inline constexpr char kFeedColumns[] =
    "url, type, category, title, description, language, site_url, discovered_at, last_crawled_at, "
    "next_crawl_at, last_build_date, etag, last_modified, status, last_error, last_error_at, source_url, "
    "source_host, tld, item_count, oldest_item_date, newest_item_date, no_update, publish_status, "
    "publish_account, failing_since, fail_count, content_hash";
// The feed claim of the check loop ($1 the limit, $2 the lease in seconds): the due feeds
// with status pass, those with most checks without news first, then, with the room left,
// the feeds held by failures whose retry time has come, the longest waiting first. Each
// branch reads its own partial index; the chosen rows are made due again after the lease
// in the same statement, so a feed is handed to one check at a time.
extern const std::string kClaimFeedsSQL;
// "SELECT <kFeedColumns> FROM feeds <rest>".
std::string selectFeeds(std::string_view rest);
// Rows of the feed columns, in record order, as records: the lenient read, where a NULL
// type or status reads as empty and a NULL or empty category as "main".
common::Result<std::vector<Feed>> scanFeeds(const storage::Rows& rows);
// One such row, read the same way; for lists that keep the rows before one that cannot be read.
common::Result<Feed> scanFeedRow(const storage::Row& row);

}  // namespace feeds
