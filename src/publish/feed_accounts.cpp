// The per-feed PDS accounts: which account publishes a feed, its profile, its creation when
// the operator approves the feed, and the refresh of every profile.
#include <cstdio>

#include "common/settings.h"
#include "common/text.h"
#include "core/crawler.h"
#include "feeds/feed.h"
#include "feeds/feed_store.h"
#include "handle/handle.h"
#include "publish/feed_accounts.h"
#include "publish/image.h"
#include "publish/pds_outage.h"
#include "publish/pds_settings.h"
#include "publish/post_text.h"
#include "storage/db.h"
#include "urls/url.h"

namespace publish {

namespace {

constexpr size_t kMaxDisplayName = 64;
constexpr size_t kMaxProfileDescription = 256;

// Longer texts keep their first limit - 3 bytes (whole characters) and end in "...".
std::string cutWithDots(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  return std::string(common::CutUTF8(text, limit - 3)) + "...";
}

// The site's icon uploaded to the account; none when the feed names no site or no picture
// could be fetched.
std::optional<BlobRef> feedAvatar(const Publisher& publisher, const PDSSession& session, const FeedInfo& info) {
  const std::string& site = info.SiteURL.empty() ? info.SourceHost : info.SiteURL;
  if (site.empty()) return std::nullopt;
  const std::string icon = FetchFavicon(publisher, site);
  if (icon.empty()) return std::nullopt;
  auto uploaded = fetchAndUploadImageWithDimensions(publisher, session, icon);
  if (!uploaded) return std::nullopt;
  return std::move(uploaded->Blob);
}

// The site's icon bytes uploaded as they are; none when there are none or the upload fails.
std::optional<BlobRef> uploadedIcon(const Publisher& publisher, const PDSSession& session,
                                    const std::string& sourceHost) {
  if (sourceHost.empty()) return std::nullopt;
  auto icon = FetchFaviconBytes(sourceHost);
  if (!icon || icon->data.empty()) return std::nullopt;
  auto blob = publisher.UploadBlob(session, icon->data, icon->mimeType);
  if (!blob) return std::nullopt;
  return std::move(*blob);
}

}  // namespace

ProfileTexts profileTexts(std::string_view feedURL, std::string_view title, std::string_view description,
                          std::string_view fallbackName) {
  std::string about = "https://" + std::string(feedURL) + "\n\n";
  if (description.empty()) {
    about += "News feed via " + common::Settings::Get().serviceDomain;
  } else {
    about += description;
  }
  return ProfileTexts{
      .displayName = cutWithDots(std::string(title.empty() ? fallbackName : title), kMaxDisplayName),
      .description = cutWithDots(std::move(about), kMaxProfileDescription),
  };
}

std::string getAccountForFeed(core::Crawler& c, std::string_view feedURL) {
  if (auto account = feeds::GetPublishingAccount(*c.db, feedURL)) return *account;
  return handleForFeed(c, feedURL);
}

std::string handleForFeed(core::Crawler& c, std::string_view feedURL) {
  // Enough variants that only a deliberate collision of hashes could use them all up.
  constexpr int kVariants = 8;
  const std::string url = urls::normalizeURL(feedURL);
  const std::string suffix = "." + common::Settings::Get().serviceDomain;
  for (int variant = 0; variant < kVariants; ++variant) {
    const std::string handle = handle::DeriveHandleVariant(feedURL, variant);
    if (handle.empty()) {
      if (variant == 0) return {};
      continue;
    }
    // Stored accounts are full handles, or bare names when an operator gave one.
    auto holders = feeds::CountAccountHolders(*c.db, url, handle, handle.substr(0, handle.size() - suffix.size()));
    if (!holders || *holders == 0) return handle;
  }
  return {};
}

std::optional<FeedInfo> getFeedInfo(core::Crawler& c, std::string_view feedURL) {
  auto found = feeds::GetFeedProfile(*c.db, feedURL);
  if (!found) return std::nullopt;
  return FeedInfo{std::move(found->Title), std::move(found->Description), std::move(found->SiteURL),
                  std::move(found->SourceHost)};
}

common::Result<void> writeFeedProfile(const Publisher& publisher, const PDSSession& session,
                                      std::string_view account, std::string_view feedURL, const FeedInfo& info) {
  const ProfileTexts texts = profileTexts(feedURL, info.Title, stripHTML(info.Description), account);
  return publisher.UpdateProfile(session, texts.displayName, texts.description, feedAvatar(publisher, session, info));
}

void RefreshAllProfiles(core::Crawler& c, const Publisher& publisher, const std::string& feedPassword) {
  auto feeds = feeds::GetFeedProfilesWithAccounts(*c.db);
  if (!feeds) {
    std::printf("RefreshProfiles: query error: %s\n", common::EscapeControls(feeds.error().message).c_str());
    return;
  }
  // A PDS that fails would fail every account in turn, each up to its time limit, and hold
  // the publishing that follows.
  auto stopRefresh = [] { std::printf("RefreshProfiles: the PDS failed, the other profiles are left as they are\n"); };
  for (feeds::FeedProfile& feed : *feeds) {
    const std::string& account = feed.Account;
    auto session = publisher.CreateSession(account, feedPassword);
    if (!session) {
      std::printf("RefreshProfiles: login failed for %s: %s\n", common::EscapeControls(account).c_str(),
                  common::EscapeControls(session.error().message).c_str());
      if (isPdsFailure(session.error())) return stopRefresh();
      continue;
    }
    const FeedInfo info{std::move(feed.Title), std::move(feed.Description), std::move(feed.SiteURL),
                        std::move(feed.SourceHost)};
    if (auto updated = writeFeedProfile(publisher, *session, account, feed.URL, info); !updated) {
      std::printf("RefreshProfiles: update failed for %s: %s\n", common::EscapeControls(account).c_str(),
                  common::EscapeControls(updated.error().message).c_str());
      if (isPdsFailure(updated.error())) return stopRefresh();
    } else {
      std::printf("RefreshProfiles: updated %s\n", common::EscapeControls(account).c_str());
    }
  }
}

std::string feedAccountHandle(std::string account) {
  const std::string& domain = common::Settings::Get().serviceDomain;
  if (!account.ends_with("." + domain)) account += "." + domain;
  return account;
}

std::expected<bool, AccountFailure> ensureFeedAccountExists(core::Crawler& c, std::string_view feedURL,
                                                            std::string account) {
  using Step = AccountFailure::Step;
  const PdsSettings settings = ReadPdsSettings();
  if (!settings.complete())
    return std::unexpected(AccountFailure{Step::Settings, false, {"PDS credentials not configured"}});
  account = feedAccountHandle(std::move(account));

  const Publisher publisher(settings.host);
  std::string unusedInvite;  // an approval that fails is refused; its code has no later use here
  auto opened = openFeedAccount(publisher, settings, account, unusedInvite);
  if (!opened) {
    AccountFailure failed = std::move(opened.error());
    if (failed.step == Step::Invite) {
      failed.error = common::wrap("failed to create invite", failed.error);
    } else if (failed.step == Step::Account) {
      failed.error = common::wrap("failed to create account", failed.error);
    }
    return std::unexpected(std::move(failed));
  }
  if (!opened->created) return false;
  const PDSSession& session = opened->session;
  std::printf("Created account %s for feed %s\n", common::EscapeControls(account).c_str(),
              common::EscapeControls(std::string(feedURL)).c_str());

  if (auto feed = feeds::getFeed(*c.db, feedURL); feed && *feed) {
    const feeds::Feed& f = **feed;
    const ProfileTexts texts = profileTexts(f.URL, f.Title, f.Description, f.SourceHost);
    if (auto updated = publisher.UpdateProfile(session, texts.displayName, texts.description,
                                               uploadedIcon(publisher, session, f.SourceHost));
        !updated)
      std::printf("Failed to set profile for %s: %s\n", common::EscapeControls(account).c_str(),
                  common::EscapeControls(updated.error().message).c_str());
  }
  if (auto followed = publisher.FollowAsDirectory(session.DID); !followed)
    std::printf("Directory follow failed for %s: %s\n", common::EscapeControls(account).c_str(),
                common::EscapeControls(followed.error().message).c_str());
  return true;
}

}  // namespace publish
