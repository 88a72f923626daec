// The per-feed PDS accounts: which account publishes a feed, its profile, its creation when
// the operator approves the feed, and the refresh of every profile.
#include <cstdio>
#include <memory>

#include "common/settings.h"
#include "common/text.h"
#include "node/crawler.h"
#include "feeds/feed_store.h"
#include "handle/handle.h"
#include "publish/feed_accounts.h"
#include "publish/image.h"
#include "publish/pds_outage.h"
#include "pds/pds_settings.h"
#include "publish/reader_text.h"
#include "storage/db.h"
#include "urls/url.h"

namespace publish {

namespace {

// The profile lexicon's limits in characters (grapheme clusters); ReaderText keeps the byte limits, ten a character.
constexpr size_t kDisplayNameGraphemes = 64;
constexpr size_t kDescriptionGraphemes = 256;

// An avatar uploaded to the account and the icon it was made from.
struct Avatar {
  BlobRef blob;
  std::string iconURL;
};

// The site's icon as the account's avatar: the best-scoring one (FetchFavicon); when that is
// no picture, the first of the others that is (FetchFaviconBytes, ending at the favicon
// service). None when the feed names no site or no icon is a picture.
std::optional<Avatar> feedAvatar(const Publisher& publisher, polite::HostGate& hosts, const PDSSession& session,
                                 const FeedInfo& info) {
  const std::string& site = info.SiteURL.empty() ? info.SourceHost : info.SiteURL;
  if (site.empty()) return std::nullopt;
  const std::string chosen = FetchFavicon(publisher, hosts, site);
  if (chosen.empty()) return std::nullopt;
  if (auto uploaded = fetchAndUploadImageWithDimensions(publisher, hosts, session, chosen, ImageUse::Avatar))
    return Avatar{std::move(uploaded->Blob), chosen};
  auto icon = FetchFaviconBytes(hosts, site);
  if (!icon) return std::nullopt;
  auto blob = publisher.UploadBlob(session, icon->data, icon->mimeType);
  if (!blob) return std::nullopt;
  return Avatar{std::move(*blob), std::move(icon->url)};
}

// Writes the profile; its value is the address of the icon the avatar was made from, empty
// when the profile went without one.
common::Result<std::string> writeProfile(const Publisher& publisher, polite::HostGate& hosts, const PDSSession& session,
                                         std::string_view account, std::string_view feedURL, const FeedInfo& info) {
  // Without a title the site's host names the account better than its handle does.
  const std::string_view fallbackName = info.SourceHost.empty() ? account : std::string_view(info.SourceHost);
  const ProfileTexts texts = profileTexts(feedURL, info.Title, info.Description, fallbackName);
  std::optional<Avatar> avatar = feedAvatar(publisher, hosts, session, info);
  std::optional<BlobRef> blob;
  if (avatar) blob = avatar->blob;
  if (auto updated = publisher.UpdateProfile(session, texts.displayName, texts.description, blob); !updated)
    return std::unexpected(updated.error());
  return avatar ? avatar->iconURL : std::string();
}

}  // namespace

ProfileTexts profileTexts(std::string_view feedURL, std::string_view title, std::string_view description,
                          std::string_view fallbackName) {
  std::string name = ReaderText(title, kDisplayNameGraphemes);
  if (name.empty()) name = ReaderText(fallbackName, kDisplayNameGraphemes);
  // Stored feed URLs are ASCII, so the address's bytes are its characters.
  const std::string address = "https://" + std::string(feedURL);
  if (address.size() + 2 >= kDescriptionGraphemes)
    return ProfileTexts{std::move(name), std::string(common::CutUTF8(address, kDescriptionGraphemes))};
  std::string about = ReaderText(description, kDescriptionGraphemes - address.size() - 2);
  if (about.empty()) about = "News feed via " + common::Settings::Get().serviceDomain;
  return ProfileTexts{std::move(name), address + "\n\n" + about};
}

// Nothing is stored here. For a feed without a stored account the answer can therefore change
// between calls, when another feed takes the handle in the meantime.
std::string getAccountForFeed(core::Crawler& c, std::string_view feedURL) {
  if (auto account = feeds::GetPublishingAccount(*c.db, feedURL)) return *account;
  return handleForFeed(c, feedURL);
}

std::string handleForFeed(core::Crawler& c, std::string_view feedURL) {
  // Enough variants that only a deliberate collision of hashes could use them all up.
  constexpr int kVariants = 8;
  // The holder count needs the normalised URL to tell this feed from the others, while the handle
  // itself is derived from feedURL as given.
  const std::string url = urls::normalizeURL(feedURL);
  // The dot is part of the suffix, so cutting suffix.size() bytes off a full handle leaves its
  // bare first label. This relies on derived handles ending in the service domain.
  const std::string suffix = "." + common::Settings::Get().serviceDomain;
  for (int variant = 0; variant < kVariants; ++variant) {
    const std::string handle = handle::DeriveHandleVariant(feedURL, variant);
    if (handle.empty()) {
      // Variant 0 being empty means the URL yields no handle, so the search ends at once. A later
      // empty variant is just passed over.
      if (variant == 0) return {};
      continue;
    }
    // Stored accounts are full handles, or bare names when an operator gave one.
    auto holders = feeds::CountAccountHolders(*c.db, url, handle, handle.substr(0, handle.size() - suffix.size()));
    // A count that fails is treated like zero: the current variant is returned instead of trying
    // the next.
    if (!holders || *holders == 0) return handle;
  }
  // All variants are held by other feeds. Callers see the same empty string as for a URL that
  // gives no handle.
  return {};
}

std::optional<FeedInfo> getFeedInfo(core::Crawler& c, std::string_view feedURL) {
  auto found = feeds::GetFeedProfile(*c.db, feedURL);
  if (!found) return std::nullopt;
  return FeedInfo{std::move(found->Title), std::move(found->Description), std::move(found->SiteURL),
                  std::move(found->SourceHost)};
}

common::Result<void> writeFeedProfile(const Publisher& publisher, polite::HostGate& hosts, const PDSSession& session,
                                      std::string_view account, std::string_view feedURL, const FeedInfo& info) {
  auto written = writeProfile(publisher, hosts, session, account, feedURL, info);
  if (!written) return std::unexpected(written.error());
  return {};
}

ProfileRefreshes RefreshAllProfiles(core::Crawler& c, const AccountSignIn& signIn) {
  auto feeds = feeds::GetFeedProfilesWithAccounts(*c.db);
  if (!feeds) {
    std::printf("RefreshProfiles: query error: %s\n", common::EscapeControls(feeds.error().message).c_str());
    return ProfileRefreshes{feeds.error().message, {}};
  }
  ProfileRefreshes refreshes;
  // A PDS that fails would fail every account in turn, each up to its time limit, and hold
  // the publishing that follows: the refresh ends there, the other profiles left as they are.
  auto stopRefresh = [&](ProfileRefresh& done, std::string error) {
    done.error = std::move(error);
    std::printf("RefreshProfiles: the PDS failed, the other profiles are left as they are\n");
    return refreshes;
  };
  for (feeds::FeedProfile& feed : *feeds) {
    ProfileRefresh& done = refreshes.feeds.emplace_back(ProfileRefresh{feed.Account, feed.URL, {}, {}});
    const std::string account = common::EscapeControls(feed.Account);
    auto signedIn = signIn(feed.Account, feed.URL);
    if (!signedIn) {
      std::printf("RefreshProfiles: login failed for %s: %s\n", account.c_str(),
                  common::EscapeControls(signedIn.error().message).c_str());
      std::string error = common::wrap("login failed", signedIn.error()).message;
      if (isPdsFailure(signedIn.error())) return stopRefresh(done, std::move(error));
      done.error = std::move(error);
      continue;
    }
    const FeedInfo info{std::move(feed.Title), std::move(feed.Description), std::move(feed.SiteURL),
                        std::move(feed.SourceHost)};
    auto written = writeProfile(*signedIn->publisher, c.hosts, signedIn->session, feed.Account, feed.URL, info);
    if (!written) {
      std::printf("RefreshProfiles: update failed for %s: %s\n", account.c_str(),
                  common::EscapeControls(written.error().message).c_str());
      std::string error = common::wrap("update failed", written.error()).message;
      if (isPdsFailure(written.error())) return stopRefresh(done, std::move(error));
      done.error = std::move(error);
      continue;
    }
    done.avatar = std::move(*written);
    std::printf("RefreshProfiles: updated %s\n", account.c_str());
  }
  return refreshes;
}

ProfileRefreshes RefreshAllProfiles(core::Crawler& c, const Publisher& publisher, const std::string& feedPassword) {
  return RefreshAllProfiles(c, [&](const std::string& account, const std::string&) -> common::Result<SignedInAccount> {
    auto session = publisher.CreateSession(account, feedPassword);
    if (!session) return std::unexpected(session.error());
    return SignedInAccount{&publisher, std::move(*session)};
  });
}

// Applying it twice changes nothing. The dot belongs to the test: with the domain example.org,
// "news" and "myexample.org" both get ".example.org" appended, while "news.example.org" stays as
// it is.
std::string feedAccountHandle(std::string account) {
  const std::string& domain = common::Settings::Get().serviceDomain;
  if (!account.ends_with("." + domain)) account += "." + domain;
  return account;
}

std::expected<bool, AccountFailure> ensureFeedAccountExists(core::Crawler& c, std::string_view feedURL,
                                                            std::string account) {
  using Step = AccountFailure::Step;
  const PdsSettings settings = ReadPdsSettings();
  if (!settings.fleetError.empty())
    return std::unexpected(AccountFailure{Step::Settings, false, {settings.fleetError}});
  if (!settings.complete())
    return std::unexpected(AccountFailure{Step::Settings, false, {"PDS credentials not configured"}});
  account = feedAccountHandle(std::move(account));

  std::map<std::string, std::unique_ptr<Publisher>, std::less<>> publishers;
  // An approval that fails is refused; its codes have no later use here.
  std::map<std::string, std::string, std::less<>> unusedInvites;
  const AccountPlacement place{settings,
                               [&](const std::string& host) -> const Publisher& {
                                 auto& client = publishers[host];
                                 if (!client) client = std::make_unique<Publisher>(host);
                                 return *client;
                               },
                               unusedInvites};
  auto opened = openPlacedAccount(c, place, feedURL, account);
  if (!opened) {
    AccountFailure failed = std::move(opened.error());
    if (failed.step == Step::Invite) {
      failed.error = common::wrap("failed to create invite", failed.error);
    } else if (failed.step == Step::Account) {
      failed.error = common::wrap("failed to create account", failed.error);
    }
    return std::unexpected(std::move(failed));
  }
  const Publisher& publisher = place.publisherFor(opened->host);
  if (!opened->created) return false;
  const PDSSession& session = opened->session;
  std::printf("Created account %s for feed %s\n", common::EscapeControls(account).c_str(),
              common::EscapeControls(std::string(feedURL)).c_str());

  if (auto info = getFeedInfo(c, feedURL)) {
    if (auto updated = writeFeedProfile(publisher, c.hosts, session, account, feedURL, *info); !updated)
      std::printf("Failed to set profile for %s: %s\n", common::EscapeControls(account).c_str(),
                  common::EscapeControls(updated.error().message).c_str());
  }
  if (auto followed = publisher.FollowAsDirectory(session.DID); !followed)
    std::printf("Directory follow failed for %s: %s\n", common::EscapeControls(account).c_str(),
                common::EscapeControls(followed.error().message).c_str());
  return true;
}

}  // namespace publish
