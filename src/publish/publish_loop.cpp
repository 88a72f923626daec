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

common::Result<std::vector<feeds::Item>> GetAllUnpublishedItems(core::Crawler& c, int limit) {
  // Items of one document share their discovery time; the id keeps their stored order.
  auto rows = c.db->Query(
      "SELECT i.id, i.feed_url, i.guid, i.title, i.link, i.description, i.content, i.author, i.pub_date, "
      "i.discovered_at, i.image_urls, i.tags, i.enclosure_url, i.enclosure_type, i.enclosure_length "
      "FROM items i JOIN feeds f ON i.feed_url = f.url "
      "WHERE f.publish_status = 'pass' AND f.status = 'pass' AND i.published_at IS NULL "
      "ORDER BY i.discovered_at ASC, i.id ASC LIMIT $1",
      limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<feeds::Item> items;
  for (const storage::Row row : *rows)
    if (auto item = readUnpublished(row)) items.push_back(std::move(*item));
  return items;
}

bool isSessionFailure(std::string_view errorText) {
  for (std::string_view sign : {"401", "auth", "ExpiredToken", "InvalidToken"})
    if (errorText.find(sign) != std::string_view::npos) return true;
  return false;
}

PublishLoop::PublishLoop(core::Crawler& crawler, PdsSettings pds)
    : c(crawler), settings(std::move(pds)), publisher(settings.host) {}

void PublishLoop::RunCycle() {
  auto items = GetAllUnpublishedItems(c, kItemsPerCycle);
  if (!items) std::printf("Publish loop error: %s\n", items.error().message.c_str());
  if (!items || items->empty()) {
    std::this_thread::sleep_for(pause);
    return;
  }
  std::set<std::string, std::less<>> unavailable;
  for (const feeds::Item& item : *items) {
    publishOne(item, unavailable);
    std::this_thread::sleep_for(pause);
  }
  std::this_thread::sleep_for(pause);
}

void PublishLoop::publishOne(const feeds::Item& item, std::set<std::string, std::less<>>& unavailable) {
  const std::string account = getAccountForFeed(c, item.FeedURL);
  if (account.empty() || unavailable.contains(account)) return;
  auto cached = sessions.find(account);
  if (cached == sessions.end()) {
    auto session = signIn(account, item.FeedURL);
    if (!session) {
      unavailable.insert(account);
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
    std::printf("Publish: failed item %lld: %s\n", static_cast<long long>(item.ID), uri.error().message.c_str());
    // The next item of this feed signs in afresh.
    if (isSessionFailure(uri.error().message)) sessions.erase(account);
    return;
  }
  (void)feeds::MarkItemPublished(c, item.ID, *uri);
  std::printf("Publish: %s -> %s\n", logCut(item.Title).c_str(), account.c_str());
}

std::optional<PDSSession> PublishLoop::signIn(const std::string& account, const std::string& feedURL) {
  if (auto session = publisher.CreateSession(account, settings.feedPassword)) return std::move(*session);
  // An account that cannot sign in is taken not to exist yet.
  auto code = publisher.CreateInviteCode(settings.adminPassword, 1);
  if (!code) {
    std::printf("Publish: failed to create invite for %s: %s\n", account.c_str(), code.error().message.c_str());
    return std::nullopt;
  }
  auto session = publisher.CreateAccount(account, account + "@" + common::Settings::Get().serviceDomain,
                                         settings.feedPassword, *code);
  if (!session) {
    std::printf("Publish: failed to create account %s: %s\n", account.c_str(), session.error().message.c_str());
    return std::nullopt;
  }
  std::printf("Publish: created account %s\n", account.c_str());
  (void)c.db->Exec("UPDATE feeds SET publish_account = $1 WHERE url = $2", account, feedURL);
  setUpNewAccount(*session, account, feedURL);
  return std::move(*session);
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
