// The publish loop: the oldest unpublished items of approved feeds, one post per second at
// most, paused while the PDS itself fails.
#include "publish/publish_loop.h"

#include <cstdio>

#include "common/service_metrics.h"
#include "common/settings.h"
#include "common/tasks.h"
#include "common/text.h"
#include "node/crawler.h"
#include "feeds/feed_store.h"
#include "feeds/item_store.h"
#include "publish/feed_accounts.h"
#include "pds/pds_settings.h"
#include "publish/publisher.h"
#include "publish/shortener.h"
#include "storage/db.h"

namespace publish {

namespace {

// Bytes of a link or title shown in a log line.
constexpr size_t kLogCut = 40;

std::string logCut(std::string_view text) { return common::EscapeControls(common::CutUTF8(text, kLogCut)); }

}  // namespace

bool isSessionFailure(const common::Error& error) {
  return error.status == 401 || error.code == "ExpiredToken" || error.code == "InvalidToken";
}

PublishLoop::PublishLoop(core::Crawler& crawler, PdsSettings pds)
    : c(crawler), settings(std::move(pds)), publisher(settings.host) {}

void PublishLoop::RunCycle(std::stop_token stop) {
  // While the PDS is paused nothing is claimed, so the items stay free for any node.
  if (!common::SleepUntil(stop, outage.until)) return;
  auto items = feeds::ClaimUnpublishedItems(*c.db, kItemsPerCycle, c.node.claimLease, c.node.name);
  if (!items) std::printf("Publish loop error: %s\n", common::EscapeControls(items.error().message).c_str());
  if (!items || items->empty()) {
    common::SleepFor(stop, pause);
    return;
  }
  // What was not posted is retried by the next cycle (of any publisher).
  auto giveBack = [&] {
    common::logIfFailed(feeds::ReleasePublishClaims(*c.db, *items, c.node.name), "Publish: claims not released");
  };
  Accounts unavailable;
  Tally tally;
  bool pdsFailed = false;
  {
    // A stop gives the items back at once, on the stopping thread, also while a post waits
    // on a slow PDS; a post that lands after it is still recorded.
    std::stop_callback stopping(stop, giveBack);
    for (const feeds::Item& item : *items) {
      if (stop.stop_requested()) break;
      const Attempt attempt = publishOne(item, unavailable, tally);
      if (attempt == Attempt::PassedOver) continue;
      if (attempt == Attempt::PdsFailed) {
        pdsFailed = true;
        break;
      }
      if (outage.Answered()) std::printf("Publish: the PDS answers again\n");
      if (!common::SleepFor(stop, pause)) break;
    }
  }
  giveBack();  // also after a stop: one that came after the loop ran no callback
  int64_t failing = 0;
  if (auto counted = feeds::CountFailingPublishedFeeds(*c.db)) failing = *counted;
  else common::logIfFailed(counted, "Publish: failed to count feeds with errors");
  std::printf("Publish: %d posted, %d failed, %lld feeds with errors\n", tally.posted, tally.failed,
              static_cast<long long>(failing));
  if (!pdsFailed) common::SleepFor(stop, pause);
}

PublishLoop::Attempt PublishLoop::publishOne(const feeds::Item& item, Accounts& unavailable, Tally& tally) {
  // An item whose claim ran out while it waited may be another publisher's by now.
  if (!feeds::RenewPublishClaim(*c.db, item.ID, c.node.claimLease, c.node.name)) return Attempt::PassedOver;
  const std::string account = getAccountForFeed(c, item.FeedURL);
  if (account.empty()) return Attempt::PassedOver;
  if (unavailable.contains(account)) {
    ++tally.failed;
    return Attempt::PassedOver;
  }
  auto cached = sessions.find(account);
  if (cached == sessions.end()) {
    auto session = signIn(account, item.FeedURL);
    if (!session) {
      ++tally.failed;
      if (session.error() == Attempt::Answered) unavailable.insert(account);
      return session.error();
    }
    cached = sessions.emplace(account, std::move(*session)).first;
  }
  const PDSSession session = cached->second;

  feeds::Item post = item;
  if (!item.Link.empty() && !IsWebLink(item.Link)) {
    std::printf("Publish: item %lld links to %s, not http or https: posted without its link\n",
                static_cast<long long>(item.ID), logCut(item.Link).c_str());
  } else if (!item.Link.empty()) {
    if (auto shortURL = GetShortURLForPost(c, item.Link, item.ID, item.FeedURL); !shortURL) {
      std::printf("Publish: short URL failed for %s: %s\n", logCut(item.Link).c_str(),
                  common::EscapeControls(shortURL.error().message).c_str());
    } else {
      std::printf("Publish: shortened %s -> %s\n", logCut(item.Link).c_str(), shortURL->c_str());
      post.Link = std::move(*shortURL);
    }
  }

  auto feed = feeds::getFeed(*c.db, item.FeedURL);
  const std::string language = feed && *feed ? (*feed)->Language : std::string();
  auto uri = PublishItem(publisher, c.hosts, session, post, language);
  common::metrics::Service().posts.With({uri ? "published" : "failed"}).Inc();
  if (!uri) {
    ++tally.failed;
    // The next item of this feed signs in afresh.
    if (isSessionFailure(uri.error())) sessions.erase(account);
    if (isItemRefusal(uri.error())) {
      refused(item, uri.error().message);
      return Attempt::Answered;
    }
    return failed(item.FeedURL, "failed item " + std::to_string(item.ID) + ": " + uri.error().message, uri.error());
  }
  common::logIfFailed(feeds::MarkItemPublished(*c.db, item.ID, *uri),
                      "Publish: failed to mark item " + std::to_string(item.ID) + " published");
  common::logIfFailed(feeds::ShowRefusedItems(*c.db, item.FeedURL),
                      "Publish: failed to clear the failures of " + item.FeedURL);
  ++tally.posted;
  std::printf("Publish: %s -> %s\n", logCut(item.Title).c_str(), common::EscapeControls(account).c_str());
  return Attempt::Answered;
}

std::expected<PDSSession, PublishLoop::Attempt> PublishLoop::signIn(const std::string& account,
                                                                    const std::string& feedURL) {
  auto opened = openFeedAccount(publisher, settings, account, spareInvite);
  if (!opened) {
    const AccountFailure& failure = opened.error();
    std::string text;
    switch (failure.step) {
      case AccountFailure::Step::Invite: text = "failed to create invite for " + account; break;
      case AccountFailure::Step::Account: text = "failed to create account " + account; break;
      default: text = "failed to sign in to " + account; break;
    }
    return std::unexpected(failed(feedURL, text + ": " + failure.error.message, failure.error));
  }
  if (opened->created) {
    std::printf("Publish: created account %s\n", common::EscapeControls(account).c_str());
    common::logIfFailed(feeds::SetPublishAccount(*c.db, feedURL, account),
                        "Publish: failed to store account " + account + " of " + feedURL);
    setUpNewAccount(opened->session, account, feedURL);
  } else {
    // A feed that publishes under a handle it has not stored holds it from now on, so no
    // other feed is given the same one.
    common::logIfFailed(feeds::SetPublishAccount(*c.db, feedURL, account, true),
                        "Publish: failed to store account " + account + " of " + feedURL);
  }
  return std::move(opened->session);
}

PublishLoop::Attempt PublishLoop::failed(const std::string& feedURL, const std::string& failure,
                                         const common::Error& error) {
  if (isPdsFailure(error)) {
    const auto wait = outage.Failed(std::chrono::steady_clock::now());
    std::printf("Publish: PDS failed, publishing paused for %.3gs: %s\n", double(wait.count()) / 1000.0,
                common::EscapeControls(failure).c_str());
    return Attempt::PdsFailed;
  }
  std::printf("Publish: %s\n", common::EscapeControls(failure).c_str());
  common::logIfFailed(feeds::RecordPublishFailure(*c.db, feedURL, failure, firstRetry),
                      "Publish: failed to record the failure of " + feedURL);
  return Attempt::Answered;
}

void PublishLoop::refused(const feeds::Item& item, const std::string& reason) {
  std::printf("Publish: failed item %lld: %s\n", static_cast<long long>(item.ID), common::EscapeControls(reason).c_str());
  common::logIfFailed(feeds::MarkItemRefused(*c.db, item.ID, reason, refusedRetry),
                      "Publish: failed to record the refusal of item " + std::to_string(item.ID));
  common::logIfFailed(feeds::ShowRefusedItems(*c.db, item.FeedURL),
                      "Publish: failed to record the refusals of " + item.FeedURL);
}

void PublishLoop::setUpNewAccount(const PDSSession& session, const std::string& account, const std::string& feedURL) {
  const auto info = getFeedInfo(c, feedURL);
  if (!info) return;
  if (auto updated = writeFeedProfile(publisher, c.hosts, session, account, feedURL, *info); !updated) {
    std::printf("Publish: failed to set profile for %s: %s\n", common::EscapeControls(account).c_str(),
                common::EscapeControls(updated.error().message).c_str());
  } else {
    std::printf("Publish: set profile for %s\n", common::EscapeControls(account).c_str());
  }
  if (auto followed = publisher.FollowAsDirectory(session.DID); !followed) {
    std::printf("Publish: directory follow failed for %s: %s\n", common::EscapeControls(account).c_str(),
                common::EscapeControls(followed.error().message).c_str());
  } else {
    std::printf("Publish: directory now following %s\n", common::EscapeControls(account).c_str());
  }
}

void StartPublishLoop(core::Crawler& c, std::stop_token stop) {
  PdsSettings settings = ReadPdsSettings();
  if (!settings.complete()) {
    std::printf("Publish loop: PDS credentials not configured, skipping\n");
    return;
  }
  std::printf("Publish loop: starting with PDS %s\n", settings.host.c_str());
  PublishLoop loop(c, std::move(settings));
  RefreshAllProfiles(c, loop.publisher, loop.settings.feedPassword);
  while (!stop.stop_requested()) loop.RunCycle(stop);
}

}  // namespace publish
