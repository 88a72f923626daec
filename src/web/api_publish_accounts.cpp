// PDS accounts and profiles by hand, and the refresh of every feed account's profile.
#include <map>
#include <memory>
#include <cstdio>
#include <optional>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "common/settings.h"
#include "common/text.h"
#include "publish/feed_accounts.h"
#include "publish/image.h"
#include "pds/pds_client.h"
#include "web/api.h"
#include "pds/pds_settings.h"
#include "web/api_publish.h"

namespace web {

// Everything that can be refused from the request alone is checked first, then a host is chosen,
// and only then is the PDS called.
void handleAPICreateAccount(core::Crawler& c, const common::Request& req, common::Response& res) {
  if (std::string refused = secretsRefusal(req); !refused.empty()) return common::httpError(res, 400, refused);
  const std::string handle = queryParam(req, "handle");
  const std::string password = formParam(req, "password");
  if (handle.empty() || password.empty())
    return common::httpError(res, 400, "handle and password parameters required");
  const auto& settings = common::Settings::Get();
  std::string email = queryParam(req, "email");
  if (email.empty()) email = handle + "@" + settings.serviceDomain;

  auto host = placeAccountByHand(c, publish::ReadPdsSettings());
  if (!host) return common::httpError(res, 500, host.error());
  // One client serves the invite, the account and the follow, so the code is made by the same host
  // that is asked to accept it.
  const publish::Publisher publisher(*host);
  std::string inviteCode = formParam(req, "inviteCode");
  const std::string adminPassword = formParam(req, "pdsAdminPassword");
  // A code sent with the request wins, and the administrator password is then not used. With
  // neither, CreateAccount gets an empty code and the host decides.
  if (!adminPassword.empty() && inviteCode.empty()) {
    auto code = publisher.CreateInviteCode(adminPassword, 1);
    if (!code) return common::httpError(res, 500, common::wrap("create invite failed", code.error()));
    inviteCode = std::move(*code);
  }
  auto session = publisher.CreateAccount(handle, email, password, inviteCode);
  if (!session) return common::httpError(res, 500, common::wrap("create account failed", session.error()));
  // The account exists by now, so a failed follow is only logged and the reply still says created.
  // Control characters are escaped to keep the log entry on one line.
  if (auto followed = publisher.FollowAsDirectory(session->DID); !followed)
    std::printf("API: directory follow failed for %s: %s\n", common::EscapeControls(handle).c_str(),
                common::EscapeControls(followed.error().message).c_str());

  common::json::Writer w;
  w.beginObject().field("did", session->DID).field("handle", session->Handle).field("status", "created").endObject();
  common::jsonReply(res, std::move(w).finish());
}

void handleAPIUpdateProfile(core::Crawler& c, const common::Request& req, common::Response& res) {
  if (std::string refused = secretsRefusal(req); !refused.empty()) return common::httpError(res, 400, refused);
  const std::string handle = queryParam(req, "handle");
  const std::string password = formParam(req, "password");
  if (handle.empty() || password.empty())
    return common::httpError(res, 400, "handle and password parameters required");

  // The handle decides which configured host receives the password, so the lookup has to come
  // before signing in.
  const publish::Publisher publisher(handleAccountPds(c, publish::ReadPdsSettings(), handle).url);
  auto session = publisher.CreateSession(handle, password);
  if (!session) return common::httpError(res, 401, "auth failed: " + session.error().message);

  // The icon is looked up as a site's would be; without faviconUrl the stored avatar stays.
  std::optional<publish::BlobRef> avatar;
  // Comes after the sign-in, so a wrong password causes no icon download. A failed download is
  // answered 400, as the address came from the request, and a failed upload 500; both return
  // before the profile is changed.
  if (const std::string faviconUrl = queryParam(req, "faviconUrl"); !faviconUrl.empty()) {
    auto icon = publish::FetchFaviconBytes(c.hosts, faviconUrl);
    if (!icon) return common::httpError(res, 400, "fetch favicon failed: " + icon.error().message);
    auto blob = publisher.UploadBlob(*session, icon->data, icon->mimeType);
    if (!blob) return common::httpError(res, 500, common::wrap("upload favicon failed", blob.error()));
    avatar = std::move(*blob);
  }
  const std::string displayName = queryParam(req, "displayName");
  // A missing displayName or description is passed on as an empty string; only the avatar can be
  // marked as absent.
  if (auto updated = publisher.UpdateProfile(*session, displayName, queryParam(req, "description"), avatar); !updated)
    return common::httpError(res, 500, common::wrap("update profile failed", updated.error()));

  common::json::Writer w;
  // hasAvatar tells whether this request uploaded an icon, not whether the profile has one.
  w.beginObject()  // keys in sorted order
      .field("displayName", displayName)
      .field("handle", handle)
      .field("hasAvatar", avatar.has_value())
      .field("status", "updated")
      .endObject();
  common::jsonReply(res, std::move(w).finish());
}

void handleAPIRefreshProfiles(core::Crawler& c, const common::Request& req, common::Response& res) {
  if (std::string refused = secretsRefusal(req); !refused.empty()) return common::httpError(res, 400, refused);
  const std::string password = formParam(req, "password");
  if (password.empty()) return common::httpError(res, 400, "password parameter required");
  // Each account at its own host, when the settings name it: the password goes to no other.
  const publish::PdsSettings settings = publish::ReadPdsSettings();
  // One client per host, made on first use: 300 accounts on two hosts need two clients but 300
  // sign-ins. The map must outlive the refresh, because the callback hands out plain pointers to
  // the clients it owns.
  std::map<std::string, std::unique_ptr<publish::Publisher>, std::less<>> publishers;
  // RefreshAllProfiles calls back to sign in to an account. A failed sign-in is returned to it as
  // an error and does not end the request here.
  const publish::ProfileRefreshes refreshes = publish::RefreshAllProfiles(
      c, [&](const std::string& account, const std::string& feedURL) -> common::Result<publish::SignedInAccount> {
        const std::string host = feedAccountPds(c, settings, feedURL).url;
        // The index operator inserts a null pointer for a host not seen before, which the next
        // line fills.
        auto& client = publishers[host];
        if (!client) client = std::make_unique<publish::Publisher>(host);
        auto session = client->CreateSession(account, password);
        if (!session) return std::unexpected(session.error());
        return publish::SignedInAccount{client.get(), std::move(*session)};
      });
  // The database's text stays in the log line the refresh printed.
  if (!refreshes.error.empty()) return common::httpError(res, 500, "feed accounts could not be listed");
  // From here on failures belong to single feeds and are reported in the body, not as an HTTP
  // error. With five feeds and two errors the reply has failed 2, success false and updated 3;
  // with no feeds, success is true.
  int failed = 0;
  common::json::Writer w;
  w.beginObject().key("feeds").beginArray();  // keys in sorted order
  for (const publish::ProfileRefresh& feed : refreshes.feeds) {
    failed += feed.error.empty() ? 0 : 1;
    w.beginObject()
        .field("account", feed.account)
        .field("avatar", feed.avatar)
        .field("error", feed.error)
        .field("feed", feed.feedURL)
        .field("updated", feed.error.empty())
        .endObject();
  }
  w.endArray()
      .field("failed", failed)
      .field("success", failed == 0)
      .field("updated", static_cast<int>(refreshes.feeds.size()) - failed)
      .endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
