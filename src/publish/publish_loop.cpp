// The publish loop: the oldest unpublished items of approved feeds, one post per second at
// most, paused while the PDS itself fails.
#include "publish/publish_loop.h"

#include <algorithm>
#include <cstdio>

#include "common/service_metrics.h"
#include "common/settings.h"
#include "common/tasks.h"
#include "common/text.h"
#include "common/time.h"
#include "node/crawler.h"
#include "feeds/feed_store.h"
#include "feeds/item_store.h"
#include "publish/account_hosts.h"
#include "publish/feed_accounts.h"
#include "pds/pds_settings.h"
#include "publish/publisher.h"
#include "publish/shortener.h"
#include "storage/db.h"

namespace publish {

namespace {

// Bytes of a link or title shown in a log line.
constexpr size_t kLogCut = 40;

// The cut comes before the escaping, so kLogCut counts bytes of the raw text and no escape is cut
// in half.
std::string logCut(std::string_view text) { return common::EscapeControls(common::CutUTF8(text, kLogCut)); }

// The single configured host wins over the fleet, whose first host is the fallback; with neither
// the result is empty.
std::string defaultHost(const PdsSettings& settings) {
  if (!settings.host.empty()) return settings.host;
  const auto hosts = settings.hosts();
  return hosts.empty() ? std::string() : hosts.front().url;
}

// Fractions of a second are dropped, so a printed time can lie up to a second before the real one.
std::string timeText(PublishLoop::Clock::time_point at) {
  return common::FormatRFC3339(
      common::Time::FromUnix(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count()).InUtc());
}

// An entry whose time has come reads as no hold, so holds end by themselves and nothing has to
// erase them.
std::optional<PublishLoop::Clock::time_point> heldUntil(const PublishLoop::Holds& holds, std::string_view key,
                                                        PublishLoop::Clock::time_point now) {
  const auto found = holds.find(key);
  if (found == holds.end() || found->second <= now) return std::nullopt;
  return found->second;
}

}  // namespace

// Tells a session that is no longer accepted from other failures; publishOne then drops it and
// keeps it aside for a refresh.
bool isSessionFailure(const common::Error& error) {
  return error.status == 401 || error.code == "ExpiredToken" || error.code == "InvalidToken";
}

// The default host is read from the member settings because pds has been moved from by then. This
// needs settings to be declared before publisher, as members are initialized in the order of their
// declaration.
PublishLoop::PublishLoop(core::Crawler& crawler, PdsSettings pds)
    : c(crawler), settings(std::move(pds)), publisher(defaultHost(settings)) {}

// The default host has its own client; any other host gets one on first use, which is then kept.
// Those are held by pointer, so a returned reference stays good when more hosts are added. The
// callback set below captures this, so the loop must stay at its address while its clients are in
// use.
const Publisher& PublishLoop::publisherFor(const std::string& url) {
  Publisher* client = &publisher;
  if (url != publisher.pdsHost) {
    auto& slot = fleetPublishers[url];
    if (!slot) slot = std::make_unique<Publisher>(url);
    client = slot.get();
  }
  // Also for a client put in place after the loop was made.
  if (!client->onRateLimited)
    client->onRateLimited = [this, url](const RateLimitNotice& notice) { noteRateLimit(url, notice); };
  return *client;
}

void PublishLoop::noteRateLimit(const std::string& host, const RateLimitNotice& notice) {
  // createAccount is limited per address, so the whole host takes no new account; the
  // other limits (writes, sign-ins) are each account's.
  const bool hostWide = notice.subject.empty() || notice.methodId == "com.atproto.server.createAccount";
  // A new key starts at the clock's epoch, which any current reset time exceeds in the max below.
  Clock::time_point& until = hostWide ? hostHolds[host] : accountHolds[notice.subject];
  // An earlier reset must not shorten a hold already noted: with holds until 12:30 and 12:10 the
  // account waits until 12:30.
  until = std::max(until, notice.reset);
  // Takes the newest notice even when the hold runs longer, since failed() uses it for the error
  // of the request just made.
  lastReset = notice.reset;
  std::printf("Publish: rate limit of %s spent (%s), held until %s\n",
              common::EscapeControls(hostWide ? host : notice.subject).c_str(), notice.methodId.c_str(),
              timeText(notice.reset).c_str());
}

// Session and host are stored together, because users of a session look its host up in
// sessionHosts. A fresh session also makes the older one set aside for a refresh useless.
void PublishLoop::keep(const std::string& account, const std::string& host, PDSSession session) {
  sessions.insert_or_assign(account, std::move(session));
  sessionHosts.insert_or_assign(account, host);
  refreshable.erase(account);
}

// Trades a dropped session for a new one at the host it came from. Nothing is returned when there
// is no such session or the PDS declines, and callers then sign in with the password.
std::optional<PDSSession> PublishLoop::refreshed(const std::string& account) {
  const auto stale = refreshable.find(account);
  const auto host = sessionHosts.find(account);
  if (stale == refreshable.end() || host == sessionHosts.end()) return std::nullopt;
  auto renewed = publisherFor(host->second).RefreshSession(stale->second);
  // Erased whatever the answer was, so a refresh that failed is not tried again with the same
  // session.
  refreshable.erase(stale);
  if (!renewed) return std::nullopt;
  keep(account, host->second, *renewed);
  return std::move(*renewed);
}

// Gives RefreshProfiles a session without ever creating an account: first the kept session, then a
// refresh, then a sign-in at the feed's stored host or the configured one. Each session gained
// here is kept, so the publishing cycles can use it.
common::Result<SignedInAccount> PublishLoop::signedInAccount(const std::string& account, const std::string& feedURL) {
  if (auto kept = sessions.find(account); kept != sessions.end())
    return SignedInAccount{&publisherFor(sessionHosts[account]), kept->second};
  if (auto renewed = refreshed(account)) return SignedInAccount{&publisherFor(sessionHosts[account]), *renewed};
  std::string host = GetAccountHost(*c.db, feedURL).value_or(settings.host);
  if (host.empty()) return common::fail("no PDS holds the account yet");
  const Publisher& client = publisherFor(host);
  auto session = client.CreateSession(account, settings.feedPassword);
  if (!session) return std::unexpected(session.error());
  // Stored after the sign-in, which has shown that this host does hold the account. A failed write
  // is logged and the session is used all the same.
  common::logIfFailed(SetAccountHost(*c.db, feedURL, host), "Publish: failed to store the PDS of " + feedURL);
  keep(account, host, *session);
  return SignedInAccount{&client, std::move(*session)};
}

// Besides answering, it records the hold on the feed with its end time. publishOne asks twice,
// before signing in and again after it, as the sign-in itself can bring a rate limit notice.
bool PublishLoop::heldAccount(const std::string& feedURL, const std::string& account) {
  // Notices name the account as it signed in, or by its session's handle.
  auto held = heldUntil(accountHolds, account, Clock::now());
  if (const auto kept = sessions.find(account); !held && kept != sessions.end())
    held = heldUntil(accountHolds, kept->second.Handle, Clock::now());
  if (!held) return false;
  common::logIfFailed(HoldFeed(*c.db, feedURL, "rate limit of " + account + " spent until " + timeText(*held), *held),
                      "Publish: failed to record the hold of " + feedURL);
  return true;
}

// Checks that the points would fit but does not spend them; the caller does that just before its
// write. When they do not fit, the feed is held until the time the budget gives.
bool PublishLoop::withinBudget(const std::string& account, const std::string& feedURL, int points) {
  const auto now = Clock::now();
  if (!budget.Seeded(account)) {
    // The posts of the last day, from the items: the budget outlives a restart.
    auto times = RecentPostTimes(*c.db, feedURL);
    common::logIfFailed(times, "Publish: failed to read the recent posts of " + feedURL);
    // A failed read seeds an empty history, so the account starts with its budget unspent and
    // publishing goes on.
    budget.Seed(account, times ? std::move(*times) : std::vector<Clock::time_point>{}, kCreatePoints);
  }
  const auto spent = budget.SpentUntil(account, points, now);
  if (!spent) return true;
  const std::string text = "write budget of " + account + " spent until " + timeText(*spent);
  std::printf("Publish: %s\n", common::EscapeControls(text).c_str());
  common::logIfFailed(HoldFeed(*c.db, feedURL, text, *spent), "Publish: failed to record the hold of " + feedURL);
  return false;
}

// One round: wait out a PDS pause, claim a batch, post its items one by one, give the claims back
// and print the tally. It returns early when stopped during the first wait, or after one pause
// when the claim failed or brought nothing.
void PublishLoop::RunCycle(std::stop_token stop) {
  // While the PDS is paused nothing is claimed, so the items stay free for any node.
  if (!common::SleepUntil(stop, outage.until)) return;
  // Taken before the claim is made, so the age measured from it is never less than the claim's
  // real age and publishOne renews early rather than late.
  const auto claimedAt = std::chrono::steady_clock::now();
  auto items = feeds::ClaimUnpublishedItems(*c.db, kItemsPerCycle, c.node.claimLease, c.node.name);
  if (items) claimed = claimedAt;
  // Accounts and languages are read anew for each batch, so a change to a feed takes effect in the
  // next cycle.
  cycleFeeds.clear();
  if (!items) std::printf("Publish loop error: %s\n", common::EscapeControls(items.error().message).c_str());
  if (!items || items->empty()) {
    common::SleepFor(stop, pause);
    return;
  }
  // What was not posted is retried by the next cycle (of any publisher).
  auto giveBack = [&] {
    common::logIfFailed(feeds::ReleasePublishClaims(*c.db, *items, c.node.name), "Publish: claims not released");
  };
  // Accounts that cannot post for the rest of this cycle. Their later items are passed over
  // without asking the database or the PDS about the account again.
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
      // An item passed over skips the pause, so a held account with many items does not slow the
      // others down.
      if (attempt == Attempt::PassedOver) continue;
      // A failing PDS ends the batch, and the untried items go back with the other claims.
      if (attempt == Attempt::PdsFailed) {
        pdsFailed = true;
        break;
      }
      if (outage.Answered()) std::printf("Publish: the PDS answers again\n");
      if (!common::SleepFor(stop, pause)) break;
    }
  }
  // The callback's scope has ended by here, and its destructor waits for a callback still running
  // on another thread, so the two releases never overlap.
  giveBack();  // also after a stop: one that came after the loop ran no callback
  int64_t failing = 0;
  if (auto counted = feeds::CountFailingPublishedFeeds(*c.db)) failing = *counted;
  else common::logIfFailed(counted, "Publish: failed to count feeds with errors");
  std::printf("Publish: %d posted, %d failed, %lld feeds with errors\n", tally.posted, tally.failed,
              static_cast<long long>(failing));
  // After a PDS failure the wait at the top of the next cycle takes the place of this pause.
  if (!pdsFailed) common::SleepFor(stop, pause);
}

// Takes one item from its claim to a post. The checks run from cheap to costly: the claim's age,
// the feed's account, holds, session and budget; then come an overdue profile, the short link and
// the post itself. The result tells RunCycle whether to go straight on, pause first or end the
// batch.
PublishLoop::Attempt PublishLoop::publishOne(const feeds::Item& item, Accounts& unavailable, Tally& tally) {
  // An item whose claim ran out while it waited may be another publisher's by now; in the
  // first half of the lease it cannot have, and the write is saved.
  if (std::chrono::steady_clock::now() - claimed >= c.node.claimLease / 2 &&
      !feeds::RenewPublishClaim(*c.db, item.ID, c.node.claimLease, c.node.name))
    return Attempt::PassedOver;
  CycleFeed& feed = cycleFeed(item.FeedURL);
  const std::string account = feed.account;
  // A feed without an account is passed over and does not count as a failure.
  if (account.empty()) return Attempt::PassedOver;
  if (unavailable.contains(account)) {
    ++tally.failed;
    return Attempt::PassedOver;
  }
  if (heldAccount(item.FeedURL, account)) {
    ++tally.failed;
    unavailable.insert(account);
    return Attempt::PassedOver;
  }
  auto cached = sessions.find(account);
  if (cached == sessions.end()) {
    auto session = signIn(account, item.FeedURL);
    if (!session) {
      ++tally.failed;
      unavailable.insert(account);
      return session.error();
    }
    // signIn has put the new session in the map through keep, so this second lookup finds it; the
    // earlier iterator was the end.
    cached = sessions.find(account);
  }
  // A copy, because the map entry is erased below when the PDS rejects the session, and the
  // session is still needed then for the refresh.
  const PDSSession session = cached->second;
  const Publisher& client = publisherFor(sessionHosts[account]);
  // Setting a new account up may have spent its budget.
  if (heldAccount(item.FeedURL, account)) {
    ++tally.failed;
    unavailable.insert(account);
    return Attempt::PassedOver;
  }
  // Comes after the sign-in, since creating an account spends points of the same budget.
  if (!withinBudget(account, item.FeedURL, kCreatePoints)) {
    ++tally.failed;
    unavailable.insert(account);
    return Attempt::PassedOver;
  }
  // Tries again a profile write that failed earlier. The account leaves the set only on success,
  // and another failure is logged without keeping the post back.
  if (profileDue.contains(account)) {
    if (auto info = getFeedInfo(c, item.FeedURL)) {
      budget.Spend(account, kUpdatePoints, Clock::now());
      if (auto written = writeFeedProfile(client, c.hosts, session, account, item.FeedURL, *info); !written) {
        std::printf("Publish: failed to set profile for %s: %s\n", common::EscapeControls(account).c_str(),
                    common::EscapeControls(written.error().message).c_str());
      } else {
        std::printf("Publish: set profile for %s\n", common::EscapeControls(account).c_str());
        profileDue.erase(account);
      }
    }
  }

  // A copy whose link can be swapped for the short one; item keeps the original for the log lines.
  feeds::Item post = item;
  if (!item.Link.empty() && !IsWebLink(item.Link)) {
    std::printf("Publish: item %lld links to %s, not http or https: posted without its link\n",
                static_cast<long long>(item.ID), logCut(item.Link).c_str());
  } else if (!item.Link.empty()) {
    // When shortening fails the post goes out with the full link.
    if (auto shortURL = GetShortURLForPost(c, item.Link, item.ID, item.FeedURL); !shortURL) {
      std::printf("Publish: short URL failed for %s: %s\n", logCut(item.Link).c_str(),
                  common::EscapeControls(shortURL.error().message).c_str());
    } else {
      std::printf("Publish: shortened %s -> %s\n", logCut(item.Link).c_str(), shortURL->c_str());
      post.Link = std::move(*shortURL);
    }
  }

  const std::string& language = feed.language;
  // Spent before the request, so a write whose answer is lost still counts against the budget.
  budget.Spend(account, kCreatePoints, Clock::now());
  auto uri = PublishItem(client, c.hosts, session, post, language);
  common::metrics::Service().posts.With({uri ? "published" : "failed"}).Inc();
  if (!uri) {
    ++tally.failed;
    // The next item of this feed gets a new session from the refresh token, else signs in.
    if (isSessionFailure(uri.error())) {
      refreshable.insert_or_assign(account, session);
      sessions.erase(account);
    }
    // A refusal concerns this item alone: it is marked on the item, and the feed's next item is
    // tried as usual. Other errors go to failed(), which pauses publishing or holds back the feed.
    if (isItemRefusal(uri.error())) {
      refused(item, uri.error().message);
      return Attempt::Answered;
    }
    return failed(item.FeedURL, "failed item " + std::to_string(item.ID) + ": " + uri.error().message, uri.error());
  }
  // The post exists on the PDS by now, so a failed write here is logged and the item still counts
  // as posted.
  common::logIfFailed(feeds::MarkItemPublished(*c.db, item.ID, *uri),
                      "Publish: failed to mark item " + std::to_string(item.ID) + " published");
  // Once a cycle: until the feed fails again nothing of it is left to clear.
  if (!feed.cleared) {
    common::logIfFailed(feeds::ShowRefusedItems(*c.db, item.FeedURL),
                        "Publish: failed to clear the failures of " + item.FeedURL);
    feed.cleared = true;
  }
  ++tally.posted;
  std::printf("Publish: %s -> %s\n", logCut(item.Title).c_str(), common::EscapeControls(account).c_str());
  return Attempt::Answered;
}

// Gets a session for an account that has none: by refresh if one was set aside, else through
// openPlacedAccount, which may create the account. On success the session is in sessions and its
// host in sessionHosts; on failure the Attempt for publishOne to pass on is returned.
std::expected<PDSSession, PublishLoop::Attempt> PublishLoop::signIn(const std::string& account,
                                                                    const std::string& feedURL) {
  if (auto renewed = refreshed(account)) return std::move(*renewed);
  AccountPlacement place{settings, [this](const std::string& host) -> const Publisher& { return publisherFor(host); },
                         spareInvites};
  const auto now = Clock::now();
  // Hosts with a running hold are named to the placement; expired entries are left out.
  for (const auto& [host, until] : hostHolds)
    if (until > now) place.heldHosts.insert(host);
  auto opened = openPlacedAccount(c, place, feedURL, account);
  if (!opened) {
    const AccountFailure& failure = opened.error();
    std::string text;
    switch (failure.step) {
      case AccountFailure::Step::Place: text = "no place for account " + account; break;
      case AccountFailure::Step::Invite: text = "failed to create invite for " + account; break;
      case AccountFailure::Step::Account: text = "failed to create account " + account; break;
      default: text = "failed to sign in to " + account; break;
    }
    // Runs for a placement failure too, so the feed gets its failure recorded even though the
    // attempt is then reported as passed over.
    const Attempt attempt = failed(feedURL, text + ": " + failure.error.message, failure.error);
    // Placing asks nothing of a PDS.
    return std::unexpected(failure.step == AccountFailure::Step::Place ? Attempt::PassedOver : attempt);
  }
  // Has to come before setUpNewAccount, which looks up the account's host in sessionHosts.
  keep(account, opened->host, opened->session);
  if (opened->created) {
    std::printf("Publish: created account %s\n", common::EscapeControls(account).c_str());
    budget.Spend(account, kCreatePoints, now);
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

// Reads a feed's account and language on first use and keeps them for the cycle, so ten items of
// one feed cost one lookup.
PublishLoop::CycleFeed& PublishLoop::cycleFeed(const std::string& feedURL) {
  auto found = cycleFeeds.find(feedURL);
  if (found != cycleFeeds.end()) return found->second;
  auto feed = feeds::getFeed(*c.db, feedURL);
  // A feed that cannot be read or is not there gets an empty language and can still publish.
  CycleFeed known{getAccountForFeed(c, feedURL), feed && *feed ? (*feed)->Language : std::string(), false};
  return cycleFeeds.emplace(feedURL, std::move(known)).first->second;
}

// Sorts a failure into one of three: a failing PDS pauses all publishing and leaves the feed
// unmarked, a spent rate limit holds the feed until the reset, and anything else is recorded on
// the feed with firstRetry as its delay.
PublishLoop::Attempt PublishLoop::failed(const std::string& feedURL, const std::string& failure,
                                         const common::Error& error) {
  // Makes the feed's next success in this cycle clear the failure again.
  cycleFeed(feedURL).cleared = false;
  if (isPdsFailure(error)) {
    // The wait comes in milliseconds and is printed in seconds: 1500 shows as 1.5s.
    const auto wait = outage.Failed(std::chrono::steady_clock::now());
    std::printf("Publish: PDS failed, publishing paused for %.3gs: %s\n", double(wait.count()) / 1000.0,
                common::EscapeControls(failure).c_str());
    return Attempt::PdsFailed;
  }
  std::printf("Publish: %s\n", common::EscapeControls(failure).c_str());
  // A spent rate limit is waited out to its reset, the feed's other failures back off.
  if (error.status == 429 && lastReset && *lastReset > Clock::now()) {
    common::logIfFailed(HoldFeed(*c.db, feedURL, failure + "; held until " + timeText(*lastReset), *lastReset),
                        "Publish: failed to record the hold of " + feedURL);
    return Attempt::Answered;
  }
  // A 429 without a known reset still ahead of now ends up here as well.
  common::logIfFailed(feeds::RecordPublishFailure(*c.db, feedURL, failure, firstRetry),
                      "Publish: failed to record the failure of " + feedURL);
  return Attempt::Answered;
}

// Marks the item before calling ShowRefusedItems, so that the call for the feed already finds this
// refusal. publishOne makes the same call after a success.
void PublishLoop::refused(const feeds::Item& item, const std::string& reason) {
  cycleFeed(item.FeedURL).cleared = false;
  std::printf("Publish: failed item %lld: %s\n", static_cast<long long>(item.ID), common::EscapeControls(reason).c_str());
  common::logIfFailed(feeds::MarkItemRefused(*c.db, item.ID, reason, refusedRetry),
                      "Publish: failed to record the refusal of item " + std::to_string(item.ID));
  common::logIfFailed(feeds::ShowRefusedItems(*c.db, item.FeedURL),
                      "Publish: failed to record the refusals of " + item.FeedURL);
}

// Writes the profile of an account just created and has the directory follow it. Failures are
// logged and not returned, so the first post can still go out.
void PublishLoop::setUpNewAccount(const PDSSession& session, const std::string& account, const std::string& feedURL) {
  const Publisher& client = publisherFor(sessionHosts[account]);
  const auto info = getFeedInfo(c, feedURL);
  if (!info) return;
  budget.Spend(account, kUpdatePoints, Clock::now());
  if (auto updated = writeFeedProfile(client, c.hosts, session, account, feedURL, *info); !updated) {
    std::printf("Publish: failed to set profile for %s: %s\n", common::EscapeControls(account).c_str(),
                common::EscapeControls(updated.error().message).c_str());
    // publishOne writes the profile again before the account's next post.
    profileDue.insert(account);
  } else {
    std::printf("Publish: set profile for %s\n", common::EscapeControls(account).c_str());
  }
  // Tried even when the profile write failed, as the two do not depend on each other.
  if (auto followed = client.FollowAsDirectory(session.DID); !followed) {
    std::printf("Publish: directory follow failed for %s: %s\n", common::EscapeControls(account).c_str(),
                common::EscapeControls(followed.error().message).c_str());
  } else {
    std::printf("Publish: directory now following %s\n", common::EscapeControls(account).c_str());
  }
}

void PublishLoop::RefreshProfiles() {
  const ProfileRefreshes refreshes = RefreshAllProfiles(
      c, [this](const std::string& account, const std::string& feedURL) { return signedInAccount(account, feedURL); });
  // Failed refreshes are queued where a session is kept, so the next post can retry the profile.
  // An account that could not sign in is left out.
  for (const ProfileRefresh& refresh : refreshes.feeds)
    if (!refresh.error.empty() && sessions.contains(refresh.account)) profileDue.insert(refresh.account);
}

// Blocks until a stop is asked for, or returns at once when the settings cannot be used.
void StartPublishLoop(core::Crawler& c, std::stop_token stop) {
  PdsSettings settings = ReadPdsSettings();
  if (!settings.fleetError.empty()) {
    std::printf("Publish loop: %s, skipping\n", common::EscapeControls(settings.fleetError).c_str());
    return;
  }
  if (!settings.complete()) {
    std::printf("Publish loop: PDS credentials not configured, skipping\n");
    return;
  }
  if (settings.fleet.empty()) {
    std::printf("Publish loop: starting with PDS %s\n", settings.host.c_str());
  } else {
    std::printf("Publish loop: starting with %zu PDS hosts\n", settings.fleet.size());
  }
  // The settings are moved into the loop, so the start messages above have to be printed first.
  PublishLoop loop(c, std::move(settings));
  // Runs before the first cycle, which then starts with the sessions gained here and knows which
  // profiles are due.
  loop.RefreshProfiles();
  while (!stop.stop_requested()) loop.RunCycle(stop);
}

}  // namespace publish
