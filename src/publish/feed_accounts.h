#pragma once

#include <expected>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pds/pds_client.h"
#include "pds/pds_settings.h"
#include "polite/host_gate.h"

namespace core {
struct Crawler;
}

// The per-feed PDS accounts: created on first use, their profiles written from the feed.
namespace publish {

// What a new or refreshed account's profile is made of: the feed's row, NULLs as empty.
struct FeedInfo {
  std::string Title;
  std::string Description;
  std::string SiteURL;
  std::string SourceHost;
};

struct ProfileTexts {
  std::string displayName;  // at most 64 characters and 640 bytes
  std::string description;  // at most 256 characters and 2560 bytes
};

// The title (or fallbackName when it gives no text) and "https://" + feed URL + two line
// feeds + the description (or "News feed via " + the service domain), title and description
// as ReaderText makes them, within the profile's limits.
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

// Rewrites the profile of the signed-in account from the feed: profileTexts (the source host,
// else the account, as the fallback name), the bot self-label, and the site's icon as avatar when one of its icons
// is a picture (the site's requests take their turn at the host gate).
common::Result<void> writeFeedProfile(const Publisher& publisher, polite::HostGate& hosts, const PDSSession& session,
                                      std::string_view account, std::string_view feedURL, const FeedInfo& info);

// What the refresh did with one feed account's profile.
struct ProfileRefresh {
  std::string account;
  std::string feedURL;
  std::string avatar;  // the icon the avatar was made from; empty when the profile has none new
  std::string error;   // why the sign-in or the write failed; empty when the profile was written
};
struct ProfileRefreshes {
  std::string error;  // why the feed accounts could not be listed (then feeds is empty)
  std::vector<ProfileRefresh> feeds;
};
// A feed account signed in on its host, for the profile refresh.
struct SignedInAccount {
  const Publisher* publisher;
  PDSSession session;
};
using AccountSignIn = std::function<common::Result<SignedInAccount>(const std::string& account, const std::string& feedURL)>;
// Every feed account's profile, one after the other, each signed in with signIn; each
// outcome is printed and returned, and the PDS's own failure (isPdsFailure) ends the refresh.
// Run at every start of the publish loop, it also gives accounts made before a change of the
// profile (such as the bot self-label) that change.
ProfileRefreshes RefreshAllProfiles(core::Crawler& c, const AccountSignIn& signIn);
// The same with a new session at publisher for every account.
ProfileRefreshes RefreshAllProfiles(core::Crawler& c, const Publisher& publisher, const std::string& feedPassword);

// A feed account's handle on the PDS: a bare name gets the service domain appended.
std::string feedAccountHandle(std::string account);

// Why a feed account could not be signed into or made.
struct AccountFailure {
  // Place: no host of the fleet may take a new account now.
  enum class Step { Settings, SignIn, Place, Invite, Account };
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
  std::string host;      // the base URL of the PDS it lives on
};

// Signs in to the account on host with the feed password. Only when the PDS refuses the
// sign-in and does not know the handle is the account made: with spareInvite when it holds a
// code, else with a new code. A code that a failed creation leaves unused stays in
// spareInvite for the next one, so a handle the PDS keeps refusing costs no further codes.
std::expected<OpenedAccount, AccountFailure> openFeedAccount(const Publisher& publisher, const PdsHost& host,
                                                             const std::string& feedPassword,
                                                             const std::string& account, std::string& spareInvite);

// What openPlacedAccount works with: the settings, a client per host, the spare invite code
// of each host and the hosts that take no new account now.
struct AccountPlacement {
  const PdsSettings& settings;
  std::function<const Publisher&(const std::string& host)> publisherFor;
  std::map<std::string, std::string, std::less<>>& spareInvites;
  std::set<std::string, std::less<>> heldHosts{};
};
// openFeedAccount where the feed's account lives: its stored host, else PDS_HOST; when
// neither knows it, on the host PlaceNewAccount picks (Step::Place when none may take it).
// The host it lives on is stored with the feed.
std::expected<OpenedAccount, AccountFailure> openPlacedAccount(core::Crawler& c, const AccountPlacement& place,
                                                               std::string_view feedURL, const std::string& account);

// Creates the feed's account (named by feedAccountHandle) with profile and directory follow
// unless it can already sign in; true when it was created. The caller stores the account
// in the feed's row.
std::expected<bool, AccountFailure> ensureFeedAccountExists(core::Crawler& c, std::string_view feedURL,
                                                            std::string account);

}  // namespace publish
