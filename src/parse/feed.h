#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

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
  double PostsPerDay = -1;        // posts_per_day: items a day of the last document read, over its last 4 weeks; -1 unknown
  int MinCheckSeconds = 0;        // min_check_seconds: least check gap the last reply asked for (ttl, sy:, max-age)
  std::string CheckReason{};      // check_reason, nullable: the rule that set next_crawl_at
  common::Time PushedUntil{};     // pushed_until, nullable: a hub pushes the feed until then; set by the subscriber only
};

// The least gap between checks an RSS channel asks for: its `ttl` (minutes) and its
// `sy:updatePeriod` divided by `sy:updateFrequency`, whichever is longer; 0 when neither.
int channelMinCheckSeconds(int64_t ttlMinutes, std::string_view updatePeriod, int64_t updateFrequency);

// The category a feed URL suggests: comments, podcast, author, category or article pages,
// else main.
std::string classifyFeed(std::string_view feedURL);
// "comments" for a still-main feed titled "Comments on:" or "Comments for:", else category.
std::string classifyFeedByTitle(std::string_view title, std::string_view category);

}  // namespace feeds
