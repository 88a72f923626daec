// The publish loop: the oldest unpublished items of approved feeds, one post per second at most.
#include "publish/publish_loop.h"

#include <cstdio>
#include <thread>

#include "common/service_metrics.h"
#include "common/settings.h"
#include "common/text.h"
#include "core/crawler.h"
#include "publish/publisher.h"
#include "publish/shortener.h"
#include "storage/db.h"

namespace publish {

namespace {

// Bytes of a link or title shown in a log line.
constexpr size_t kLogCut = 40;

std::string logCut(std::string_view text) { return std::string(common::CutUTF8(text, kLogCut)); }

common::Result<feeds::Item> readUnpublished(const storage::Row& row) {
  feeds::ItemRow read;
  return read.scan(row, &read.imageURLs, &read.tags, &read.enclosureURL, &read.enclosureType, &read.enclosureLength);
}

}  // namespace

common::Result<std::vector<feeds::Item>> ClaimUnpublishedItems(core::Crawler& c, int limit,
                                                               std::chrono::seconds lease) {
  // Items of one document share their discovery time; the id keeps their stored order. The
  // chosen items are claimed in the same statement; those another publisher is claiming
  // now are passed over, and so are feeds with items another publisher holds, so that one
  // publisher at a time posts a feed's items, in order, and makes its account.
  auto unclaimed = [](const std::string& a) {
    return "(" + a + ".publish_claimed_until IS NULL OR " + a + ".publish_claimed_until < NOW())";
  };
  auto rows = c.db->Query(
      "WITH waiting AS ("
      "  SELECT f.url FROM feeds f WHERE f.publish_status = 'pass' AND f.status = 'pass' "
      "  AND (f.publish_retry_at IS NULL OR f.publish_retry_at <= NOW()) "
      "  AND EXISTS (SELECT 1 FROM items u WHERE u.feed_url = f.url AND u.published_at IS NULL AND " +
          unclaimed("u") +
          ") AND NOT EXISTS (SELECT 1 FROM items h WHERE h.feed_url = f.url AND h.published_at IS NULL "
          "AND h.publish_claimed_until >= NOW() AND h.publish_claimed_by <> $3)), "
          "share AS (SELECT CEIL($1::float8 / GREATEST(COUNT(*), 1))::int AS n FROM waiting), "
          "chosen AS (SELECT i.id, i.turn, i.discovered_at "
          "FROM waiting w CROSS JOIN share s CROSS JOIN LATERAL ("
          "  SELECT q.id, q.discovered_at, ROW_NUMBER() OVER (ORDER BY q.discovered_at, q.id) AS turn FROM items q "
          "  WHERE q.feed_url = w.url AND q.published_at IS NULL AND " +
          unclaimed("q") +
          " ORDER BY q.discovered_at, q.id LIMIT s.n) i "
          "ORDER BY i.turn, i.discovered_at, i.id LIMIT $1), "
          "locked AS (SELECT t.id FROM items t WHERE t.id IN (SELECT id FROM chosen) AND t.published_at IS NULL AND " +
          unclaimed("t") +
          " FOR UPDATE SKIP LOCKED), "
          "claimed AS (UPDATE items SET publish_claimed_until = NOW() + make_interval(secs => $2), publish_claimed_by = $3 "
          "WHERE id IN (SELECT id FROM locked) RETURNING *) "
          "SELECT i.id, i.feed_url, i.guid, i.title, i.link, i.description, i.content, i.author, i.pub_date, "
          "i.discovered_at, i.image_urls, i.tags, i.enclosure_url, i.enclosure_type, i.enclosure_length "
          "FROM claimed i JOIN chosen o ON o.id = i.id ORDER BY o.turn, o.discovered_at, o.id",
      limit, int(lease.count()), c.node.name);
  if (!rows) return std::unexpected(rows.error());
  std::vector<feeds::Item> items;
  for (const storage::Row row : *rows)
    if (auto item = readUnpublished(row)) items.push_back(std::move(*item));
  return items;
}

bool renewPublishClaim(core::Crawler& c, int64_t itemID, std::chrono::seconds lease) {
  auto renewed = c.db->Exec(
      "UPDATE items SET publish_claimed_until = NOW() + make_interval(secs => $3) WHERE id = $1 "
      "AND published_at IS NULL AND publish_claimed_by = $2 AND publish_claimed_until >= NOW()",
      (long long)itemID, c.node.name, int(lease.count()));
  return renewed && *renewed == 1;
}

void releasePublishClaims(core::Crawler& c, const std::vector<feeds::Item>& items) {
  std::string ids = "{";
  for (const feeds::Item& item : items) ids += (ids.size() > 1 ? "," : "") + std::to_string(item.ID);
  ids += "}";
  (void)c.db->Exec(
      "UPDATE items SET publish_claimed_until = NULL WHERE id = ANY($1::bigint[]) AND published_at IS NULL "
      "AND publish_claimed_by = $2",
      ids, c.node.name);
}

void recordPublishFailure(core::Crawler& c, std::string_view feedURL, std::string_view error,
                          std::chrono::milliseconds firstRetry) {
  // The exponent stops where the doubling has long passed the ceiling.
  (void)c.db->Exec(
      "UPDATE feeds SET publish_error = $2, publish_error_at = NOW(), publish_failures = publish_failures + 1, "
      "publish_retry_at = NOW() + LEAST(make_interval(secs => $3::float8 * power(2, LEAST(publish_failures, 30))), "
      "INTERVAL '1 day') WHERE url = $1",
      feedURL, error, double(firstRetry.count()) / 1000.0);
}

void clearPublishFailure(core::Crawler& c, std::string_view feedURL) {
  (void)c.db->Exec(
      "UPDATE feeds SET publish_error = NULL, publish_error_at = NULL, publish_failures = 0, publish_retry_at = NULL "
      "WHERE url = $1 AND (publish_failures > 0 OR publish_error IS NOT NULL)",
      feedURL);
}

bool isSessionFailure(std::string_view errorText) {
  for (std::string_view sign : {"401", "auth", "ExpiredToken", "InvalidToken"})
    if (errorText.find(sign) != std::string_view::npos) return true;
  return false;
}

PublishLoop::PublishLoop(core::Crawler& crawler, PdsSettings pds)
    : c(crawler), settings(std::move(pds)), publisher(settings.host) {}

void PublishLoop::RunCycle() {
  auto items = ClaimUnpublishedItems(c, kItemsPerCycle, c.node.claimLease);
  if (!items) std::printf("Publish loop error: %s\n", items.error().message.c_str());
  if (!items || items->empty()) {
    std::this_thread::sleep_for(pause);
    return;
  }
  std::set<std::string, std::less<>> unavailable;
  Tally tally;
  for (const feeds::Item& item : *items) {
    publishOne(item, unavailable, tally);
    std::this_thread::sleep_for(pause);
  }
  // What was not posted is retried by the next cycle (of any publisher).
  releasePublishClaims(c, *items);
  int64_t failing = 0;
  (void)c.db->QueryRow("SELECT COUNT(*) FROM feeds WHERE publish_status = 'pass' AND publish_error IS NOT NULL")
      .Scan(&failing);
  std::printf("Publish: %d posted, %d failed, %lld feeds with errors\n", tally.posted, tally.failed,
              static_cast<long long>(failing));
  std::this_thread::sleep_for(pause);
}

void PublishLoop::publishOne(const feeds::Item& item, std::set<std::string, std::less<>>& unavailable, Tally& tally) {
  // An item whose claim ran out while it waited may be another publisher's by now.
  if (!renewPublishClaim(c, item.ID, c.node.claimLease)) return;
  const std::string account = getAccountForFeed(c, item.FeedURL);
  if (account.empty()) return;
  if (unavailable.contains(account)) {
    ++tally.failed;
    return;
  }
  auto cached = sessions.find(account);
  if (cached == sessions.end()) {
    auto session = signIn(account, item.FeedURL);
    if (!session) {
      unavailable.insert(account);
      ++tally.failed;
      return;
    }
    cached = sessions.emplace(account, std::move(*session)).first;
  }
  const PDSSession session = cached->second;

  feeds::Item post = item;
  if (!item.Link.empty()) {
    if (auto shortURL = GetShortURLForPost(c, item.Link, item.ID, item.FeedURL); !shortURL) {
      std::printf("Publish: short URL failed for %s: %s\n", logCut(item.Link).c_str(), shortURL.error().message.c_str());
    } else {
      std::printf("Publish: shortened %s -> %s\n", logCut(item.Link).c_str(), shortURL->c_str());
      post.Link = std::move(*shortURL);
    }
  }

  auto uri = PublishItem(publisher, session, post);
  common::metrics::Service().posts.With({uri ? "published" : "failed"}).Inc();
  if (!uri) {
    const std::string failure = "failed item " + std::to_string(item.ID) + ": " + uri.error().message;
    std::printf("Publish: %s\n", failure.c_str());
    recordPublishFailure(c, item.FeedURL, failure, firstRetry);
    ++tally.failed;
    // The next item of this feed signs in afresh.
    if (isSessionFailure(uri.error().message)) sessions.erase(account);
    return;
  }
  (void)feeds::MarkItemPublished(c, item.ID, *uri);
  clearPublishFailure(c, item.FeedURL);
  ++tally.posted;
  std::printf("Publish: %s -> %s\n", logCut(item.Title).c_str(), account.c_str());
}

std::optional<PDSSession> PublishLoop::signIn(const std::string& account, const std::string& feedURL) {
  auto opened = openFeedAccount(publisher, settings, account, spareInvite);
  if (!opened) {
    const AccountFailure& failed = opened.error();
    std::string failure;
    switch (failed.step) {
      case AccountFailure::Step::Invite: failure = "failed to create invite for " + account; break;
      case AccountFailure::Step::Account: failure = "failed to create account " + account; break;
      default: failure = "failed to sign in to " + account; break;
    }
    failure += ": " + failed.error.message;
    std::printf("Publish: %s\n", failure.c_str());
    recordPublishFailure(c, feedURL, failure, firstRetry);
    return std::nullopt;
  }
  if (opened->created) {
    std::printf("Publish: created account %s\n", account.c_str());
    (void)c.db->Exec("UPDATE feeds SET publish_account = $1 WHERE url = $2", account, feedURL);
    setUpNewAccount(opened->session, account, feedURL);
  } else {
    // A feed that publishes under a handle it has not stored holds it from now on, so no
    // other feed is given the same one.
    (void)c.db->Exec(
        "UPDATE feeds SET publish_account = $1 WHERE url = $2 AND (publish_account IS NULL OR publish_account = '')",
        account, feedURL);
  }
  return std::move(opened->session);
}

void PublishLoop::setUpNewAccount(const PDSSession& session, const std::string& account, const std::string& feedURL) {
  const auto info = getFeedInfo(c, feedURL);
  if (!info) return;
  if (auto updated = writeFeedProfile(publisher, session, account, feedURL, *info); !updated) {
    std::printf("Publish: failed to set profile for %s: %s\n", account.c_str(), updated.error().message.c_str());
  } else {
    std::printf("Publish: set profile for %s\n", account.c_str());
  }
  if (auto followed = publisher.FollowAsDirectory(session.DID); !followed) {
    std::printf("Publish: directory follow failed for %s: %s\n", account.c_str(), followed.error().message.c_str());
  } else {
    std::printf("Publish: directory now following %s\n", account.c_str());
  }
}

void StartPublishLoop(core::Crawler& c) {
  PdsSettings settings = ReadPdsSettings(PdsFileRule::Loop);
  if (!settings.complete()) {
    std::printf("Publish loop: PDS credentials not configured, skipping\n");
    return;
  }
  std::printf("Publish loop: starting with PDS %s\n", settings.host.c_str());
  PublishLoop loop(c, std::move(settings));
  RefreshAllProfiles(c, loop.publisher, loop.settings.feedPassword);
  for (;;) loop.RunCycle();
}

}  // namespace publish
