// Changing a feed's publishing status, and resetting all publishing state.
#include <optional>
#include <utility>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "parse/feed.h"
#include "feeds/feed_store.h"
#include "parse/item.h"
#include "feeds/item_store.h"
#include "publish/feed_accounts.h"
#include "publish/feed_cleanup.h"
#include "publish/publish_loop.h"
#include "urls/url.h"
#include "web/api.h"
#include "web/api_publish.h"

namespace web {

namespace {

// The account a status change stores: the given one, else the handle the feed gets.
std::string accountOrDerived(core::Crawler& c, const common::Request& req, const std::string& url) {
  std::string account = queryParam(req, "account");
  return account.empty() ? publish::handleForFeed(c, url) : account;
}

bool isPublishStatusRequest(std::string_view status) {
  return status == "pass" || status == "hold" || status == "skip" || status == "drop";
}

}  // namespace

void handleAPIEnablePublish(core::Crawler& c, const common::Request& req, common::Response& res) {
  const std::string given = queryParam(req, "url");
  if (given.empty()) return common::httpError(res, 400, "url parameter required");
  const std::string url = urls::normalizeURL(given);
  const std::string account = accountOrDerived(c, req, url);
  if (account.empty()) return common::httpError(res, 400, "could not derive account handle from URL");

  auto feed = feeds::getFeed(*c.db, url);
  if (!feed) return common::httpError(res, 500, feed.error());
  if (!*feed) return common::httpError(res, 404, "feed not found");
  if (auto set = feeds::SetPublishStatus(*c.db, url, feeds::PublishPass, account); !set)
    return common::httpError(res, 500, set.error());

  // The account itself is created by the publish loop when it first posts.
  common::json::Writer w;
  w.beginObject()  // keys in sorted order
      .field("account", account)
      .field("status", "pass")
      .field("unpublished_items", feeds::GetUnpublishedItemCount(*c.db, url).value_or(0))
      .field("url", url)
      .endObject();
  common::jsonReply(res, std::move(w).finish());
}

void handleAPIDisablePublish(core::Crawler& c, const common::Request& req, common::Response& res) {
  const std::string given = queryParam(req, "url");
  if (given.empty()) return common::httpError(res, 400, "url parameter required");
  const std::string url = urls::normalizeURL(given);
  if (auto set = feeds::SetPublishStatus(*c.db, url, feeds::PublishSkip, ""); !set)
    return common::httpError(res, 500, set.error());
  common::json::Writer w;
  w.beginObject().field("status", "skip").field("url", url).endObject();
  common::jsonReply(res, std::move(w).finish());
}

void handleAPISetPublishStatus(core::Crawler& c, const common::Request& req, common::Response& res) {
  const std::string given = queryParam(req, "url");
  if (given.empty()) return common::httpError(res, 400, "url parameter required");
  const std::string status = queryParam(req, "status");
  if (!isPublishStatusRequest(status))
    return common::httpError(res, 400, "status must be 'pass', 'hold', 'skip', or 'drop'");
  const std::string url = urls::normalizeURL(given);

  std::string account;
  std::optional<publish::CleanupResult> cleanup;
  bool accountCreated = false;
  std::string accountError;
  if (status == "drop") {
    // Drop is a request, not a state: the account goes and the feed stays denied.
    cleanup = publish::cleanupFeedPublishing(c, url);
    if (auto set = feeds::SetPublishStatus(*c.db, url, feeds::PublishSkip, ""); !set)
      return common::httpError(res, 500, set.error());
  } else {
    if (status == feeds::PublishPass) {
      // Stored as the PDS knows it: the publish loop signs in with the stored name, and a
      // bare one would never sign in. No name (none given, none derivable) stays none.
      account = accountOrDerived(c, req, url);
      if (!account.empty()) account = publish::feedAccountHandle(std::move(account));
      // An approval whose account cannot be used is refused and changes nothing. Without
      // PDS settings there is nothing to ask: the approval stands with the reason, and the
      // publish loop makes the account once the settings are given.
      if (auto created = publish::ensureFeedAccountExists(c, url, account); !created) {
        const publish::AccountFailure& failed = created.error();
        if (failed.step != publish::AccountFailure::Step::Settings)
          return common::httpError(res, failed.refused ? 400 : 502, failed.error.message);
        accountError = failed.error.message;
      } else {
        accountCreated = *created;
      }
    } else {
      auto feed = feeds::getFeed(*c.db, url);
      account = feed && *feed ? (*feed)->PublishAccount : queryParam(req, "account");
    }
    if (auto set = feeds::SetPublishStatus(*c.db, url, status, account); !set)
      return common::httpError(res, 500, set.error());
  }

  common::json::Writer w;
  w.beginObject()  // keys in sorted order
      .field("account", account)
      .fieldOmitEmpty("account_created", accountCreated)
      .fieldOmitEmpty("cleanup", cleanup)
      .fieldOmitEmpty("error", accountError)
      .field("status", status)
      .field("url", url)
      .endObject();
  common::jsonReply(res, std::move(w).finish());
}

void handleAPIResetAllPublishing(core::Crawler& c, const common::Request&, common::Response& res) {
  auto reset = feeds::ResetAllPublishing(*c.db);
  if (!reset) return common::httpError(res, 500, reset.error());
  common::json::Writer w;
  w.beginObject()
      .field("accounts_cleared", reset->AccountsCleared)
      .field("items_cleared", reset->ItemsCleared)
      .field("status_reset", reset->StatusesReset)
      .field("success", true)
      .endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
