#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "feeds/item.h"
#include "publish/pds_client.h"

namespace common::json {
class Writer;
}
namespace core {
struct Crawler;
}

// The engine that turns stored items into posts, and the life cycle of the per-feed PDS
// accounts: created on first use, profiles refreshed, torn down when a feed is dropped.
namespace publish {

// Where the PDS is and the passwords the service uses there. Never printed.
struct PdsSettings {
  std::string host;           // PDS_HOST: base URL, no trailing slash
  std::string adminPassword;  // PDS_ADMIN_PASSWORD: invite codes and account deletion
  std::string feedPassword;   // FEED_PASSWORD: the password of every feed account

  bool complete() const { return !host.empty() && !adminPassword.empty() && !feedPassword.empty(); }
};

// The two ways pds.env (key=value lines) is read. The loop reads it when the host or the
// administrator password is missing, skips "#" lines and trims around the "="; the account
// operations read it only when the host is missing and take the rest of a line that begins
// with "KEY=" as it is. Either way a value from the file overrides the environment's and a
// later line an earlier one.
enum class PdsFileRule { Loop, Accounts };

// settings with the values of a pds.env text laid over them by the rule.
PdsSettings applyPdsFile(PdsSettings settings, std::string_view fileText, PdsFileRule rule);
// PDS_HOST, PDS_ADMIN_PASSWORD and FEED_PASSWORD from the environment, with pds.env of the
// working directory applied when the rule asks for it and the file can be read.
PdsSettings ReadPdsSettings(PdsFileRule rule);

// What a new or refreshed account's profile is made of: the feed's row, NULLs as empty.
struct FeedInfo {
  std::string Title;
  std::string Description;
  std::string SiteURL;
  std::string SourceHost;
};

struct ProfileTexts {
  std::string displayName;  // at most 64 bytes
  std::string description;  // at most 256 bytes
};

// The title (or fallbackName when it is empty) and "https://" + feed URL + two line feeds +
// the description (or "News feed via " + the service domain), cut to the profile's limits
// with "..." at the end.
ProfileTexts profileTexts(std::string_view feedURL, std::string_view title, std::string_view description,
                          std::string_view fallbackName);

// The account that publishes an approved feed: its stored publish_account, else the handle
// it would get now (handleForFeed).
std::string getAccountForFeed(core::Crawler& c, std::string_view feedURL);
// The handle for a feed that has no account yet: the derived one unless another feed holds
// it, else the first variant no other feed holds (DeriveHandleVariant). Stored accounts are
// never renamed. Empty when the URL gives no handle.
std::string handleForFeed(core::Crawler& c, std::string_view feedURL);
// None when the feed's row is missing or cannot be read.
std::optional<FeedInfo> getFeedInfo(core::Crawler& c, std::string_view feedURL);

// Rewrites the profile of the signed-in account from the feed: title (else the account),
// description without HTML, and the site's icon as avatar when one can be fetched.
common::Result<void> writeFeedProfile(const Publisher& publisher, const PDSSession& session,
                                      std::string_view account, std::string_view feedURL, const FeedInfo& info);
// Every feed account's profile, one after the other; failures are printed and passed over.
void RefreshAllProfiles(core::Crawler& c, const Publisher& publisher, const std::string& feedPassword);

// A feed account's handle on the PDS: a bare name gets the service domain appended.
std::string feedAccountHandle(std::string account);

// Why a feed account could not be signed into or made.
struct AccountFailure {
  enum class Step { Settings, SignIn, Invite, Account };
  Step step;
  // The PDS refused this account (a handle it will not give out, an account that exists
  // but does not take the feed password); otherwise the PDS could not be reached, failed
  // itself or refused the service (settings, administrator password).
  bool refused = false;
  common::Error error;
};

// A signed-in feed account.
struct OpenedAccount {
  PDSSession session;
  bool created = false;  // made just now
};

// Signs in to the account with the feed password. Only when the PDS refuses the sign-in and
// does not know the handle is the account made: with spareInvite when it holds a code, else
// with a new code. A code that a failed creation leaves unused stays in spareInvite for the
// next one, so a handle the PDS keeps refusing costs no further codes.
std::expected<OpenedAccount, AccountFailure> openFeedAccount(const Publisher& publisher, const PdsSettings& settings,
                                                             const std::string& account, std::string& spareInvite);

// Creates the feed's account (named by feedAccountHandle) with profile and directory follow
// unless it can already sign in; true when it was created. The caller stores the account
// in the feed's row.
std::expected<bool, AccountFailure> ensureFeedAccountExists(core::Crawler& c, std::string_view feedURL,
                                                            std::string account);

// The outcome of tearing a feed's publishing down, as the dashboard replies it.
struct CleanupResult {
  int64_t PostsDeleted = 0;        // posts_deleted
  bool AccountDeleted = false;     // account_deleted
  int64_t ItemsCleared = 0;        // items_cleared
  std::string Error;               // error, omitted when empty
  std::string SessionError;        // session_error, omitted when empty
  std::string PostsDeleteError;    // posts_delete_error, omitted when empty
  std::string AccountDeleteError;  // account_delete_error, omitted when empty
};

// Keys in sorted order, as a map of them would be written.
void writeJson(common::json::Writer& w, const CleanupResult& r);

// Deletes the feed account's posts and the account itself, forgets the account and unmarks
// every item of the feed, so a later approval publishes them again. Never fails as a whole:
// what went wrong is reported in the result.
CleanupResult cleanupFeedPublishing(core::Crawler& c, std::string_view feedURL);

// Unpublished items of feeds that are approved, whose checks pass and whose publishing is not
// backed off, at most limit of them, taken in turns: every such feed's oldest item (by
// discovery time, then id) first, oldest first, then every feed's second, and so on, each
// feed up to an equal share of the limit. Rows that cannot be read are passed over. The items
// are claimed for `lease`: no other claim (of any node) returns them before it ends, they
// are posted or their claim is released.
common::Result<std::vector<feeds::Item>> ClaimUnpublishedItems(core::Crawler& c, int limit,
                                                               std::chrono::seconds lease);
// Extends this node's claim of an unpublished item by `lease`; false when the claim ran out
// (another node may hold the item now) or the item was published.
bool renewPublishClaim(core::Crawler& c, int64_t itemID, std::chrono::seconds lease);
// Ends the claims of those of the items that were not posted.
void releasePublishClaims(core::Crawler& c, const std::vector<feeds::Item>& items);

// A feed's publishing failed: the error and its time are stored and the loop leaves the feed
// alone for firstRetry, doubled with every failure in a row up to a day.
void recordPublishFailure(core::Crawler& c, std::string_view feedURL, std::string_view error,
                          std::chrono::milliseconds firstRetry);
// A feed posted: its failures are forgotten.
void clearPublishFailure(core::Crawler& c, std::string_view feedURL);

// Whether a failed post says the session is no longer good: "401" or "auth" in the text, or
// the PDS's ExpiredToken and InvalidToken, which it answers with status 400.
bool isSessionFailure(std::string_view errorText);

// The publish loop's state, private to its task: one PDS client and the signed-in sessions.
struct PublishLoop {
  static constexpr int kItemsPerCycle = 50;

  core::Crawler& c;
  PdsSettings settings;
  Publisher publisher;
  std::map<std::string, PDSSession, std::less<>> sessions;  // by account handle
  std::string spareInvite;                                  // an invite code a failed creation left unused
  std::chrono::milliseconds pause{1000};                    // after every item, and after an idle cycle
  std::chrono::milliseconds firstRetry{std::chrono::minutes(1)};  // a failing feed's first back-off: about a full cycle

  PublishLoop(core::Crawler& c, PdsSettings settings);

  // What a cycle did, for its progress line.
  struct Tally {
    int posted = 0;
    int failed = 0;  // not posted: the post failed, or the feed's account could not be used
  };

  // One cycle: the feeds' items in turns, one after the other with a pause after each, then
  // "Publish: <n> posted, <n> failed, <n> feeds with errors".
  void RunCycle();
  // Signs in to (or creates) the item's account, shortens its link, posts it and marks it
  // published; failures are stored on the feed. An account that could neither sign in nor
  // be created goes into unavailable and the cycle's later items of it are passed over, so
  // its failure is printed once.
  void publishOne(const feeds::Item& item, std::set<std::string, std::less<>>& unavailable, Tally& tally);

 private:
  std::optional<PDSSession> signIn(const std::string& account, const std::string& feedURL);
  void setUpNewAccount(const PDSSession& session, const std::string& account, const std::string& feedURL);
};

// Reads the settings and, when they are complete, refreshes every profile once and publishes
// forever; returns at once (with a line saying so) when they are not.
void StartPublishLoop(core::Crawler& c);

}  // namespace publish
