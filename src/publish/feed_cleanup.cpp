// Tearing a dropped feed's publishing down: its posts, its account and its items' marks.
#include "common/json_writer.h"
#include "node/crawler.h"
#include "parse/feed.h"
#include "publish/account_hosts.h"
#include "publish/feed_cleanup.h"
#include "pds/pds_client.h"
#include "pds/pds_settings.h"
#include "feeds/feed_store.h"
#include "feeds/item_store.h"
#include "storage/db.h"

namespace publish {

namespace {

// Every item of the feed, published or not, becomes unpublished; the post URIs stay. Gives
// the rows changed, 0 when the statement fails.
int64_t clearPublicationMarks(core::Crawler& c, const std::string& feedURL) {
  return feeds::ClearFeedPublications(*c.db, feedURL).value_or(0);
}

}  // namespace

void writeJson(common::json::Writer& w, const CleanupResult& r) {
  w.fieldOmitEmpty("account_delete_error", r.AccountDeleteError)
      .field("account_deleted", r.AccountDeleted)
      .fieldOmitEmpty("error", r.Error)
      .field("items_cleared", r.ItemsCleared)
      .fieldOmitEmpty("posts_delete_error", r.PostsDeleteError)
      .field("posts_deleted", r.PostsDeleted)
      .fieldOmitEmpty("session_error", r.SessionError);
}

CleanupResult cleanupFeedPublishing(core::Crawler& c, std::string_view feedURL) {
  CleanupResult result;
  auto found = feeds::getFeed(*c.db, feedURL);
  if (!found || !*found) {
    result.Error = "feed not found";
    return result;
  }
  const feeds::Feed& feed = **found;
  if (feed.PublishAccount.empty()) {
    result.ItemsCleared = clearPublicationMarks(c, feed.URL);
    return result;
  }

  const PdsSettings settings = ReadPdsSettings();
  // The account is on its stored host, else on PDS_HOST, where accounts were made before.
  const std::optional<std::string> stored = GetAccountHost(*c.db, feed.URL);
  const std::string host = stored.value_or(settings.host);
  if (host.empty() || settings.feedPassword.empty()) {
    result.Error = "PDS credentials not configured";
    result.ItemsCleared = clearPublicationMarks(c, feed.URL);
    return result;
  }

  const Publisher publisher(host);
  auto session = publisher.CreateSession(feed.PublishAccount, settings.feedPassword);
  if (!session) {
    result.SessionError = "could not authenticate to delete posts";
  } else if (PostDeletion deletion = publisher.DeleteAllPosts(*session); deletion.error) {
    result.PostsDeleteError = deletion.error->message;
  } else {
    result.PostsDeleted = deletion.deleted;
  }
  if (const std::string adminPassword = settings.adminPasswordOf(host); session && !adminPassword.empty()) {
    if (auto deleted = publisher.DeleteAccount(adminPassword, session->DID); !deleted) {
      result.AccountDeleteError = deleted.error().message;
    } else {
      result.AccountDeleted = true;
      // Its place on the host is free; an account that stays keeps counting there.
      common::logIfFailed(ForgetAccountHost(*c.db, feed.URL), "Failed to clear the PDS of " + feed.URL);
    }
  }

  result.ItemsCleared = clearPublicationMarks(c, feed.URL);
  common::logIfFailed(feeds::ClearPublishAccount(*c.db, feed.URL), "Failed to clear the account of " + feed.URL);
  return result;
}

}  // namespace publish
