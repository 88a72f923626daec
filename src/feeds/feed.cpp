/*
 * Moves feed records between Feed and the feeds table, sorts feeds into categories by address and
 * title, and hands out the feeds due for a check. Reads get their SELECT from selectFeeds and go
 * through readFeed, writes go through insertFeed; both match columns by position, so kFeedColumns,
 * the Scan call and the insert's argument list have to change together. Scheduling lives in the
 * rows: next_crawl_at says when a feed is due, and claiming or deferring a feed just moves it.
 * getFeed, feedExists and SetPublishStatus bring the address to its key form first; saving, moving
 * and deferring use it as given, so their callers pass the stored form.
 */
#include "feeds/feed.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <array>

#include "common/settings.h"
#include "common/text.h"
#include "core/crawler.h"
#include "domains/util.h"
#include "publish/handle/handle.h"
#include "storage/db.h"

namespace feeds {

namespace {

using storage::NullableString;
using storage::NullableTime;

// Changes ASCII letters only, so the bytes of UTF-8 text pass through and the locale plays no
// part.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

// The percent-decoded path of a URL or URL reference; none when it does not parse.
std::optional<std::string> urlPath(std::string_view url) {
  UriUriA uri{};
  const char* first = url.empty() ? "" : url.data();  // uriparser takes a null start as an error
  const char* error = nullptr;
  if (uriParseSingleUriExA(&uri, first, first + url.size(), &error) != URI_SUCCESS) return std::nullopt;
  std::string path = (uri.hostText.first || uri.absolutePath) ? "/" : "";
  for (const UriPathSegmentA* segment = uri.pathHead; segment; segment = segment->next) {
    if (segment != uri.pathHead) path += '/';
    path.append(segment->text.first, segment->text.afterLast);
  }
  uriFreeUriMembersA(&uri);
  // Decoding runs after the segments are joined, so "%2F" ends up as an ordinary slash. It only
  // shortens the text ("a%20b" goes from 5 bytes to 3) and returns the new end, from which the
  // length is set. URI_FALSE leaves plus signs alone.
  const char* end = uriUnescapeInPlaceExA(path.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  path.resize(static_cast<size_t>(end - path.data()));
  return path;
}

std::string_view trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// A post's own comment feed: ".../2024/05/my-post/feed" or ".../a-long-post-title/feed".
bool isArticleFeedPath(std::string_view path) {
  constexpr std::string_view suffix = "/feed";
  if (!path.ends_with(suffix)) return false;
  // "/2024/05/my-post/feed" leaves "2024/05/my-post". A bare "/feed" leaves nothing and is no
  // article feed.
  std::string_view base = trimSlashes(path.substr(0, path.size() - suffix.size()));
  if (base.empty()) return false;
  if (base.find('/') != std::string_view::npos) return true;
  // A single segment has to look like a title: "how-to-bake-good-bread" has hyphens and 22
  // characters and counts, "my-blog" is too short.
  return base.find('-') != std::string_view::npos && base.size() > 20;
}

// The publish status a new feed gets: the service's own feeds publish, English feeds of a
// known type wait for approval, everything else is never published.
std::string defaultPublishStatus(const Feed& f) {
  // Tested first, so the service's own feeds publish whatever their language or type.
  if (f.SourceHost.ends_with(common::Settings::Get().serviceDomain)) return PublishPass;
  // The comparison is exact: "en" and "en-US" count as English, "EN" and "english" do not, and
  // neither does a feed without a language.
  bool english = f.Language == "en" || f.Language.starts_with("en-");
  bool knownType = f.Type == "rss" || f.Type == "atom" || f.Type == "json";
  return english && knownType ? PublishHold : PublishSkip;
}

// PostgreSQL cannot store NUL in text, and one would fail the whole write.
std::string text(std::string_view s) { return common::StripNUL(s); }
storage::Param nullableText(std::string_view s) { return NullableString(common::StripNUL(s)); }

// Reads one row of kFeedColumns. A strict read fails on a NULL type or status; a lenient
// one reads them, and an empty category, as empty and "main".
common::Result<Feed> readFeed(const storage::Row& row, bool strict) {
  Feed f;
  // Columns that may be NULL are read into optionals first and flattened into the record's plain
  // fields below.
  std::optional<std::string> type, category, title, description, language, siteURL, etag, lastModified, status,
      lastError, sourceURL, sourceHost, tld, publishStatus, publishAccount;
  std::optional<common::Time> lastCrawledAt, nextCrawlAt, lastBuildDate, lastErrorAt, oldestItemDate, newestItemDate,
      failingSince;
  std::optional<int> itemCount, noUpdate, failures;
  std::optional<std::string> contentHash;
  // The targets match the 28 columns of kFeedColumns by position alone; two swapped neighbours of
  // the same type would go unnoticed.
  if (auto scanned = row.Scan(&f.URL, &type, &category, &title, &description, &language, &siteURL, &f.DiscoveredAt,
                              &lastCrawledAt, &nextCrawlAt, &lastBuildDate, &etag, &lastModified, &status, &lastError,
                              &lastErrorAt, &sourceURL, &sourceHost, &tld, &itemCount, &oldestItemDate, &newestItemDate,
                              &noUpdate, &publishStatus, &publishAccount, &failingSince, &failures, &contentHash);
      !scanned)
    return std::unexpected(scanned.error());
  // getFeed reads strictly. Lists read leniently, because scanFeeds gives up on the first failing
  // row and a single NULL status would cost the whole list.
  if (strict && (!type || !status))
    return common::fail("cannot read feed " + f.URL + ": " + (type ? "status" : "type") + " is NULL");
  using storage::StringValue;
  using storage::TimeValue;
  f.Type = StringValue(type);
  f.Category = StringValue(category);
  // A NULL category becomes main in both modes; an empty one stays empty in a strict read.
  if (!category || (!strict && f.Category.empty())) f.Category = CategoryMain;
  f.Title = StringValue(title);
  f.Description = StringValue(description);
  f.Language = StringValue(language);
  f.SiteURL = StringValue(siteURL);
  f.LastCrawledAt = TimeValue(lastCrawledAt);
  f.NextCrawlAt = TimeValue(nextCrawlAt);
  f.LastBuildDate = TimeValue(lastBuildDate);
  f.ETag = StringValue(etag);
  f.LastModified = StringValue(lastModified);
  f.Status = StringValue(status);
  f.LastError = StringValue(lastError);
  f.LastErrorAt = TimeValue(lastErrorAt);
  f.SourceURL = StringValue(sourceURL);
  f.SourceHost = StringValue(sourceHost);
  f.TLD = StringValue(tld);
  f.ItemCount = itemCount.value_or(0);
  f.OldestItemDate = TimeValue(oldestItemDate);
  f.NewestItemDate = TimeValue(newestItemDate);
  f.NoUpdate = noUpdate.value_or(0);
  // A feed without a publish status waits for approval and is not published by default.
  f.PublishStatus = publishStatus.value_or(PublishHold);
  f.PublishAccount = StringValue(publishAccount);
  f.FailingSince = TimeValue(failingSince);
  f.Failures = failures.value_or(0);
  f.ContentHash = StringValue(contentHash);
  return f;
}

common::Result<std::vector<Feed>> queryFeeds(const common::Result<storage::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  return scanFeeds(*rows);
}

}  // namespace

// The text of rest goes into the statement as it is, so it has to be fixed SQL; values belong in
// $1, $2 and so on, passed along with the query.
std::string selectFeeds(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kFeedColumns;
  sql += " FROM feeds ";
  sql += rest;
  return sql;
}

std::string classifyFeed(std::string_view feedURL) {
  std::string whole = lower(feedURL);
  if (whole.find("/comment") != std::string::npos) return CategoryComments;
  constexpr std::array<std::string_view, 6> podcastWords = {"/podcast",  "/podcasts", "/episode",
                                                            "/episodes", "/show/",    "/shows/"};
  if (containsAny(whole, podcastWords)) return CategoryPodcast;

  // From here on only the path counts, so a query such as "?from=/tag/x" has no effect. An address
  // that does not parse is main.
  auto parsed = urlPath(feedURL);
  if (!parsed) return CategoryMain;
  std::string_view path = *parsed;
  // Without this, "/2024/05/my-post/feed/" would miss the "/feed" ending that isArticleFeedPath
  // looks for.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string lowered = lower(path);
  if (lowered.find("/author/") != std::string::npos) return CategoryAuthor;
  // The slash on both sides makes each word match a whole segment: "/tag/news" counts,
  // "/tagged/news" does not.
  constexpr std::array<std::string_view, 6> listingWords = {"/category/",   "/tag/",   "/tags/",
                                                            "/categories/", "/topic/", "/topics/"};
  if (containsAny(lowered, listingWords)) return CategoryCategory;
  // This has to come after the author and listing tests: "/category/news/feed" also has two
  // segments before "/feed" and would pass as an article.
  if (isArticleFeedPath(lowered)) return CategoryArticle;
  return CategoryMain;
}

std::string classifyFeedByTitle(std::string_view title, std::string_view category) {
  // The title only refines main; a category found from the address, or set otherwise, stands.
  if (category != CategoryMain) return std::string(category);
  std::string t = lower(title);
  if (t.starts_with("comments on:") || t.starts_with("comments for:")) return CategoryComments;
  return std::string(category);
}

namespace {

// "INSERT INTO feeds (<columns>) VALUES ($1, … $28) " + conflict, run by `run` with the
// record's values as its arguments.
template <class Run>
auto insertFeed(const Feed& f, std::string_view conflict, Run run) {
  // The default fills in for an empty status on every call, but a row that already exists takes it
  // only when the conflict clause copies EXCLUDED.publish_status.
  std::string publishStatus = f.PublishStatus.empty() ? defaultPublishStatus(f) : f.PublishStatus;
  std::string sql = "INSERT INTO feeds (";
  sql += kFeedColumns;
  sql +=
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, "
      "$23, $24, $25, $26, $27, $28) ";
  sql += conflict;
  // The order is that of kFeedColumns, the same as in readFeed. The result type is whatever run
  // returns, which lets saveFeed use Exec and saveNewFeed use Query.
  return run(sql, text(f.URL), text(f.Type), text(f.Category), nullableText(f.Title), nullableText(f.Description),
             nullableText(f.Language), nullableText(f.SiteURL), f.DiscoveredAt, NullableTime(f.LastCrawledAt),
             NullableTime(f.NextCrawlAt), NullableTime(f.LastBuildDate), nullableText(f.ETag),
             nullableText(f.LastModified), text(f.Status), nullableText(f.LastError), NullableTime(f.LastErrorAt),
             nullableText(f.SourceURL), nullableText(f.SourceHost), nullableText(f.TLD), f.ItemCount,
             NullableTime(f.OldestItemDate), NullableTime(f.NewestItemDate), f.NoUpdate, text(publishStatus),
             nullableText(f.PublishAccount), NullableTime(f.FailingSince), f.Failures, nullableText(f.ContentHash));
}

}  // namespace

common::Result<void> saveFeed(core::Crawler& c, const Feed& f, bool writePublishing) {
  // An existing row keeps its discovered_at, source_url, source_host and tld: they are written on
  // insert and left out of this list.
  std::string conflict =
      "ON CONFLICT(url) DO UPDATE SET type = EXCLUDED.type, category = EXCLUDED.category, title = EXCLUDED.title, "
      "description = EXCLUDED.description, language = EXCLUDED.language, site_url = EXCLUDED.site_url, "
      "last_crawled_at = EXCLUDED.last_crawled_at, next_crawl_at = EXCLUDED.next_crawl_at, "
      "last_build_date = EXCLUDED.last_build_date, etag = EXCLUDED.etag, last_modified = EXCLUDED.last_modified, "
      "status = EXCLUDED.status, last_error = EXCLUDED.last_error, last_error_at = EXCLUDED.last_error_at, "
      "item_count = EXCLUDED.item_count, oldest_item_date = EXCLUDED.oldest_item_date, "
      "newest_item_date = EXCLUDED.newest_item_date, no_update = EXCLUDED.no_update, "
      "failing_since = EXCLUDED.failing_since, fail_count = EXCLUDED.fail_count, content_hash = EXCLUDED.content_hash";
  // A caller that passes false cannot undo an approval made since it read the feed. With true, an
  // empty PublishStatus in f overwrites the stored one with the default.
  if (writePublishing) conflict += ", publish_status = EXCLUDED.publish_status, publish_account = EXCLUDED.publish_account";
  auto done = insertFeed(f, conflict, [&](const std::string& sql, const auto&... args) { return c.db->Exec(sql, args...); });
  if (!done) return std::unexpected(done.error());
  return {};
}

common::Result<bool> saveNewFeed(core::Crawler& c, const Feed& f) {
  auto rows = insertFeed(f, "ON CONFLICT (url) DO NOTHING RETURNING url",
                         [&](const std::string& sql, const auto&... args) { return c.db->Query(sql, args...); });
  if (!rows) return std::unexpected(rows.error());
  // RETURNING gives a row only for an actual insert, so false means the address was already there.
  // Check and insert are one statement, so of two callers saving the same new feed only one gets
  // true.
  return rows->size() == 1;
}

common::Result<std::optional<Feed>> getFeed(core::Crawler& c, std::string_view feedURL) {
  auto rows = c.db->Query(selectFeeds("WHERE url = $1"), domains::normalizeURL(feedURL));
  if (!rows) return std::unexpected(rows.error());
  // No row is a normal answer, an empty optional; the error is kept for a failed query or an
  // unreadable row.
  if (rows->size() == 0) return std::optional<Feed>();
  auto feed = readFeed((*rows)[0], true);
  if (!feed) return std::unexpected(feed.error());
  return std::optional<Feed>(std::move(*feed));
}

bool feedExists(core::Crawler& c, std::string_view feedURL) {
  bool exists = false;
  auto scanned =
      c.db->QueryRow("SELECT EXISTS(SELECT 1 FROM feeds WHERE url = $1)", domains::normalizeURL(feedURL)).Scan(&exists);
  // A failed query also gives false, so false does not prove the feed is new; saveNewFeed settles
  // that when it inserts.
  return scanned && exists;
}

common::Result<int64_t> GetFeedCountByHost(core::Crawler& c, std::string_view host) {
  int64_t count = 0;
  auto scanned = c.db->QueryRow("SELECT COUNT(*) FROM feeds WHERE source_host = $1", host).Scan(&count);
  if (!scanned) return std::unexpected(scanned.error());
  return count;
}

// Only reads: nothing is locked or moved, so two callers can get the same feeds.
// ClaimFeedsDueForCheck is the one that hands each feed to a single caller.
common::Result<std::vector<Feed>> GetFeedsDueForCheck(core::Crawler& c, int limit) {
  return queryFeeds(c.db->Query(
      selectFeeds("WHERE next_crawl_at <= NOW() AND status = 'pass' ORDER BY no_update DESC LIMIT $1"), limit));
}

// Feeds with status pass come first, and those on hold fill only the room left: with a limit of
// 100 and 70 due, at most 30 are retried. SKIP LOCKED lets concurrent claimers pass over each
// other's rows instead of waiting, and MATERIALIZED has each pick made once, so the count and the
// update see the same rows. Moving next_crawl_at in the same statement keeps claimed feeds from
// being due once the locks are gone.
const std::string kClaimFeedsSQL =
    "WITH due AS MATERIALIZED ("
    "SELECT url FROM feeds WHERE status = 'pass' AND next_crawl_at <= NOW() "
    "ORDER BY no_update DESC, next_crawl_at LIMIT $1 FOR UPDATE SKIP LOCKED), "
    "retry AS MATERIALIZED ("
    "SELECT url FROM feeds WHERE status = 'hold' AND next_crawl_at <= NOW() "
    "ORDER BY next_crawl_at LIMIT GREATEST(0, $1 - (SELECT COUNT(*) FROM due)) FOR UPDATE SKIP LOCKED) "
    "UPDATE feeds SET next_crawl_at = NOW() + make_interval(secs => $2) "
    "WHERE url = ANY(ARRAY(SELECT url FROM due UNION ALL SELECT url FROM retry)) RETURNING " +
    std::string(kFeedColumns);

// The lease is a time limit, not a lock: if the claimer never reports back, the feeds simply come
// due again when it runs out.
common::Result<std::vector<Feed>> ClaimFeedsDueForCheck(core::Crawler& c, int limit, std::chrono::seconds lease) {
  auto claimed = queryFeeds(c.db->Query(kClaimFeedsSQL, limit, int(lease.count())));
  if (claimed) {
    // UPDATE ... RETURNING promises no order, so the highest NoUpdate is brought to the front
    // again here. Feeds on hold are mixed in by the same measure.
    std::stable_sort(claimed->begin(), claimed->end(),
                     [](const Feed& a, const Feed& b) { return a.NoUpdate > b.NoUpdate; });
  }
  return claimed;
}

// The two addresses have to differ: with the same one on both sides every item with a guid would
// be its own twin, and the DELETE would remove it.
common::Result<void> MoveFeed(core::Crawler& c, std::string_view from, std::string_view to) {
  // Items the target already holds keep the target's row: short links and publication of
  // the old copy pass to it, then the old copy goes. The rest of the items, the short
  // links' feed and the row itself (or, when the target exists, the old row's approval)
  // follow the new address.
  constexpr const char* kStatements[] = {
      "UPDATE short_urls s SET item_id = n.id FROM items o JOIN items n ON n.feed_url = $2 AND n.guid = o.guid "
      "WHERE o.feed_url = $1 AND s.item_id = o.id",
      "UPDATE items n SET published_at = o.published_at, published_uri = o.published_uri FROM items o "
      "WHERE o.feed_url = $1 AND n.feed_url = $2 AND n.guid = o.guid AND n.published_at IS NULL "
      "AND o.published_at IS NOT NULL",
      "DELETE FROM items o USING items n WHERE o.feed_url = $1 AND n.feed_url = $2 AND n.guid = o.guid",
      "UPDATE items SET feed_url = $2 WHERE feed_url = $1",
      "UPDATE short_urls SET feed_url = $2 WHERE feed_url = $1",
      "UPDATE feeds t SET publish_status = o.publish_status, publish_account = o.publish_account FROM feeds o "
      "WHERE o.url = $1 AND t.url = $2 AND o.publish_status = 'pass' AND t.publish_status IS DISTINCT FROM 'pass'",
      "DELETE FROM feeds WHERE url = $1 AND EXISTS (SELECT 1 FROM feeds WHERE url = $2)",
      "UPDATE feeds SET url = $2 WHERE url = $1",
  };
  // The order of the statements matters. The first three pair old and new items by guid and need
  // both copies; the twins have to be gone before feed_url is rewritten, or the target would hold
  // the same guid twice; and the approval is copied while the old row still exists. The final
  // UPDATE finds nothing when the DELETE before it has removed the old row.
  auto tx = c.db->Begin();
  if (!tx) return std::unexpected(tx.error());
  for (const char* sql : kStatements) {
    // Both addresses are bound for each statement, so one added to the list has to use $1 and $2.
    // An error returns before Commit, and then none of the steps takes effect.
    if (auto done = tx->Exec(sql, from, to); !done) return std::unexpected(done.error());
  }
  return tx->Commit();
}

common::Result<void> DeferFeedCheck(core::Crawler& c, std::string_view feedURL, std::chrono::milliseconds wait) {
  // The wait counts from the database's clock, like the due tests. Dividing as double keeps
  // fractions: 1500 ms becomes 1.5 seconds. An unknown address changes no row and is no error.
  auto done = c.db->Exec("UPDATE feeds SET next_crawl_at = NOW() + make_interval(secs => $2) WHERE url = $1", feedURL,
                         double(wait.count()) / 1000);
  if (!done) return std::unexpected(done.error());
  return {};
}

common::Result<std::vector<Feed>> GetFeedsByHost(core::Crawler& c, std::string_view host) {
  return queryFeeds(c.db->Query(selectFeeds("WHERE source_host = $1"), host));
}

common::Result<void> SetPublishStatus(core::Crawler& c, std::string_view feedURL, std::string_view status,
                                      std::string_view account) {
  std::string url = domains::normalizeURL(feedURL);
  std::string handle(account);
  // Approving without an account derives the handle from the normalized address. With any other
  // status the account is written as given, so leaving it out replaces the one stored.
  if (status == PublishPass && handle.empty()) handle = publish::DeriveHandleFromFeed(url);
  auto done = c.db->Exec("UPDATE feeds SET publish_status = $1, publish_account = $2 WHERE url = $3", status,
                         NullableString(handle), url);
  if (!done) return std::unexpected(done.error());
  return {};
}

common::Result<std::vector<Feed>> GetFeedsByPublishStatus(core::Crawler& c, std::string_view status) {
  return queryFeeds(c.db->Query(selectFeeds("WHERE publish_status = $1"), status));
}

common::Result<std::vector<Feed>> GetPublishCandidates(core::Crawler& c, int limit) {
  return queryFeeds(c.db->Query(selectFeeds("WHERE publish_status = 'hold' AND item_count > 0 AND status = 'pass' "
                                            "ORDER BY item_count DESC LIMIT $1"),
                                limit));
}

common::Result<Feed> scanFeedRow(const storage::Row& row) { return readFeed(row, false); }

common::Result<std::vector<Feed>> scanFeeds(const storage::Rows& rows) {
  std::vector<Feed> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const storage::Row row : rows) {
    auto feed = scanFeedRow(row);
    // One unreadable row fails the whole list, so callers never take a partial result for a
    // complete one.
    if (!feed) return std::unexpected(feed.error());
    out.push_back(std::move(*feed));
  }
  return out;
}

}  // namespace feeds
