#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "publish/feed_accounts.h"
#include "publish/write_budget.h"
#include "parse/item.h"
#include "pds/pds_client.h"
#include "publish/pds_outage.h"
#include "pds/pds_settings.h"

namespace core {
struct Crawler;
}

// The engine that turns stored items into posts.
namespace publish {

// Whether a failed post says the session is no longer good: a 401, or the PDS's ExpiredToken
// and InvalidToken, which it answers with status 400.
bool isSessionFailure(const common::Error& error);

// The publish loop's state, private to its task: a PDS client per host, the signed-in
// sessions, the rate limits the PDSs announced, the accounts' write budgets and the PDS's outage.
struct PublishLoop {
  using Clock = std::chrono::system_clock;
  using Holds = std::map<std::string, Clock::time_point, std::less<>>;
  static constexpr int kItemsPerCycle = 50;

  core::Crawler& c;
  PdsSettings settings;
  Publisher publisher;  // PDS_HOST's, else the fleet's first host's
  std::map<std::string, std::unique_ptr<Publisher>, std::less<>> fleetPublishers;  // the other hosts', by URL
  std::map<std::string, PDSSession, std::less<>> sessions;  // by account handle
  std::map<std::string, std::string, std::less<>> sessionHosts;  // where each account of `sessions` lives
  // Sessions whose access token was refused: their refresh token gets the next one.
  std::map<std::string, PDSSession, std::less<>> refreshable;
  std::map<std::string, std::string, std::less<>> spareInvites;  // by host: a code a failed creation left unused
  Holds accountHolds;  // accounts whose rate limit is spent, until its reset
  Holds hostHolds;     // hosts that take no new account until then (createAccount is limited per address)
  std::optional<Clock::time_point> lastReset;  // the reset of the last spent rate limit
  WriteBudget budget;
  std::set<std::string, std::less<>> profileDue;  // accounts whose profile write failed: tried again before their next post
  // After every item that went to the PDS, and after an idle cycle; an item passed over
  // without a request costs none.
  std::chrono::milliseconds pause{1000};
  std::chrono::milliseconds firstRetry{std::chrono::minutes(1)};  // a failing feed's first back-off: about a full cycle
  // A refused item's first back-off: long enough that the PDS is not asked again and again for
  // what it will refuse again, short enough that a change of the PDS's rules gets it out.
  std::chrono::milliseconds refusedRetry{std::chrono::hours(24)};
  PdsOutage outage;
  std::chrono::steady_clock::time_point claimed{};  // when the cycle's items were claimed
  // What a cycle knows of each of its feeds, read once: its account, its language, and
  // whether its failures were cleared after a post.
  struct CycleFeed {
    std::string account;
    std::string language;
    bool cleared = false;
  };
  std::map<std::string, CycleFeed, std::less<>> cycleFeeds;

  PublishLoop(core::Crawler& c, PdsSettings settings);
  PublishLoop(const PublishLoop&) = delete;  // the clients' rate limit notices point here
  PublishLoop& operator=(const PublishLoop&) = delete;

  // Every feed account's profile (RefreshAllProfiles) with the loop's sessions, so a start
  // signs each account in once; a profile that fails is written again before the next post.
  void RefreshProfiles();
  // The client of the host at url, told to report its rate limits here.
  const Publisher& publisherFor(const std::string& url);
  // The account's session where it lives, signed in when none is kept; it is never made here.
  common::Result<SignedInAccount> signedInAccount(const std::string& account, const std::string& feedURL);

  // What a cycle did, for its progress line.
  struct Tally {
    int posted = 0;
    int failed = 0;  // not posted: the post failed, or the feed's account could not be used
  };
  // What one item cost.
  enum class Attempt {
    PassedOver,  // nothing was asked of the PDS
    Answered,    // the PDS answered: posted, or refused for the feed's account or the item
    PdsFailed,   // the PDS failed itself; publishing is paused
  };
  using Accounts = std::set<std::string, std::less<>>;

  // One cycle, once the PDS's pause (if any) is over: the feeds' items in turns, one after the
  // other with a pause after each that went to the PDS, then "Publish: <n> posted, <n>
  // failed, <n> feeds with errors". The PDS's failure ends the cycle and pauses the next one
  // (once per cycle, against no feed). A stop ends it after the item being posted and gives
  // the items back at once.
  void RunCycle(std::stop_token stop = {});
  // Signs in to (or creates) the item's account, shortens its link, posts it and marks it
  // published; the feed's failures are stored on the feed, an item's refusal on the item (its
  // feed's error counts it). An account that could neither
  // sign in nor be created goes into unavailable and the cycle's later items of it are passed
  // over, so its failure is printed once.
  Attempt publishOne(const feeds::Item& item, Accounts& unavailable, Tally& tally);

 private:
  std::expected<PDSSession, Attempt> signIn(const std::string& account, const std::string& feedURL);
  // The kept session's refresh token, after its access token was refused; none when it fails.
  std::optional<PDSSession> refreshed(const std::string& account);
  void keep(const std::string& account, const std::string& host, PDSSession session);
  void noteRateLimit(const std::string& host, const RateLimitNotice& notice);
  // Whether the account's rate limit is spent; then its feed waits for the reset.
  bool heldAccount(const std::string& feedURL, const std::string& account);
  CycleFeed& cycleFeed(const std::string& feedURL);
  // Whether the account may write `points` now; when not, its feed waits and the reason is printed.
  bool withinBudget(const std::string& account, const std::string& feedURL, int points);
  // A sign-in or post failed: the PDS's own failure pauses publishing, any other is the feed's.
  Attempt failed(const std::string& feedURL, const std::string& failure, const common::Error& error);
  // The PDS refused the item itself: it is held back, and its feed's other items go on.
  void refused(const feeds::Item& item, const std::string& reason);
  void setUpNewAccount(const PDSSession& session, const std::string& account, const std::string& feedURL);
};

// Reads the settings and, when they are complete, refreshes every profile once and publishes
// until stopped; returns at once (with a line saying so) when they are not.
void StartPublishLoop(core::Crawler& c, std::stop_token stop);

}  // namespace publish
