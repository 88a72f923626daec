// Publishing by hand: one item, or a batch of a feed's items, to a given account or to the
// feed's own. Links are posted as stored, not shortened.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "common/settings.h"
#include "common/text.h"
#include "parse/feed.h"
#include "feeds/feed_store.h"
#include "parse/item.h"
#include "feeds/item_store.h"
#include "publish/account_hosts.h"
#include "publish/feed_accounts.h"
#include "publish/image.h"
#include "pds/pds_settings.h"
#include "publish/publisher.h"
#include "storage/db.h"
#include "urls/url.h"
#include "web/api.h"
#include "web/api_publish.h"

namespace web {

namespace {

// Between two posts of a batch, so the PDS is not hit faster than it likes.
constexpr std::chrono::milliseconds kBatchPause{1100};

// The item as a hand-made post needs it: no tags, pictures or enclosure are read, so the post
// has no hashtags, no thumbnail and no enclosure in place of a link.
common::Result<feeds::Item> readItemToPost(core::Crawler& c, int64_t id) {
  // Any failure of this read, not just a missing row, comes back as an error, which
  // handleAPITestPublish answers with 404.
  return feeds::GetItemHead(*c.db, id);
}

// Tally of one publishBatch run. Each item adds one entry to results, in posting order, and raises
// exactly one of the two counters, so published + failed equals results.size(): five items with
// one failure give 4, 1 and five entries.
struct Batch {
  int published = 0;
  int failed = 0;
  std::vector<PublishResult> results;
};

// Posts the items in order, each success marked published; a failed item is reported in its
// result and the batch goes on.
Batch publishBatch(core::Crawler& c, const publish::Publisher& publisher, const publish::PDSSession& session,
                   const std::vector<feeds::Item>& items, std::string_view language) {
  Batch batch;
  for (size_t i = 0; i < items.size(); ++i) {
    // The pause comes before every item but the first, after a failed post as well as a good one.
    // Ten items thus wait at least 9 x 1100 ms = 9.9 s. The sleep holds the calling thread, so the
    // request is answered only when the whole batch is through.
    if (i > 0) std::this_thread::sleep_for(kBatchPause);
    const feeds::Item& item = items[i];
    PublishResult result{.item_id = item.ID, .title = item.Title};
    if (auto uri = publish::PublishItem(publisher, c.hosts, session, item, language)) {
      // The post is already out at this point, so a failure to mark it is only logged and the item
      // still counts as published.
      common::logIfFailed(feeds::MarkItemPublished(*c.db, item.ID, *uri),
                          "API: failed to mark item " + std::to_string(item.ID) + " published");
      result.uri = *uri;
      ++batch.published;
    } else {
      // The error text goes into this item's entry and uri stays unset, so a reader of the reply
      // can tell which items failed and why.
      result.error = uri.error().message;
      ++batch.failed;
    }
    batch.results.push_back(std::move(result));
  }
  return batch;
}

// Creates the feed's account and gives it a profile from the feed and the directory's follow;
// only the creation itself can fail the request.
common::Result<publish::PDSSession> createFeedAccount(core::Crawler& c, const publish::Publisher& publisher,
                                                      const feeds::Feed& feed,
                                                      const std::string& handle, const std::string& password,
                                                      const std::string& adminPassword) {
  // Handles, DIDs and error texts pass through EscapeControls before printing, so control
  // characters in them cannot disturb the log.
  std::printf("Account %s doesn't exist, creating...\n", common::EscapeControls(handle).c_str());
  // CreateAccount below needs this code, so a failure here returns before any account has been
  // made. The admin password is used for nothing else in this function.
  auto code = publisher.CreateInviteCode(adminPassword, 1);
  if (!code) return std::unexpected(common::wrap("create invite failed", code.error()));
  auto session =
      publisher.CreateAccount(handle, handle + "@" + common::Settings::Get().serviceDomain, password, *code);
  if (!session) return std::unexpected(common::wrap("create account failed", session.error()));
  std::printf("Created account: %s (%s)\n", common::EscapeControls(handle).c_str(),
              common::EscapeControls(session->DID).c_str());

  // The same profile the publish loop writes: reader text, the bot self-label, a decoded icon.
  const publish::FeedInfo info{feed.Title, feed.Description, feed.SiteURL, feed.SourceHost};
  // From here on the account exists, so a failed profile or follow is only printed. Returning an
  // error instead would make handleAPIPublishFeedFull stop before it stores the account's PDS and
  // posts the items.
  if (auto updated = publish::writeFeedProfile(publisher, c.hosts, *session, handle, feed.URL, info); !updated) {
    std::printf("Failed to update profile: %s\n", common::EscapeControls(updated.error().message).c_str());
  } else {
    std::printf("Set profile for %s\n", common::EscapeControls(handle).c_str());
  }
  if (auto followed = publisher.FollowAsDirectory(session->DID); !followed)
    std::printf("API: directory follow failed for %s: %s\n", common::EscapeControls(handle).c_str(),
                common::EscapeControls(followed.error().message).c_str());
  return session;
}

}  // namespace

// Posts one item to the account named in the request and marks it published. The steps fail in
// order with their own status: 400 for parameters, 404 for the item, 401 for the sign-in, 500 for
// the post. The feed's publishing status is not consulted.
void handleAPITestPublish(core::Crawler& c, const common::Request& req, common::Response& res) {
  // An empty string means no objection; any other text is the reason sent back. The check comes
  // before any parameter is read, as it does in the other handlers here that take passwords.
  if (std::string refused = secretsRefusal(req); !refused.empty()) return common::httpError(res, 400, refused);
  const std::string itemId = queryParam(req, "itemId");
  if (itemId.empty()) return common::httpError(res, 400, "itemId parameter required");
  const std::string handle = queryParam(req, "handle");
  const std::string password = formParam(req, "password");
  if (handle.empty() || password.empty())
    return common::httpError(res, 400, "handle and password parameters required");

  // Text that does not scan as a number is looked up as id 0 instead of being refused as a bad
  // parameter.
  auto item = readItemToPost(c, scanInteger(itemId).value_or(0));
  if (!item) return common::httpError(res, 404, "item not found: " + item.error().message);
  // The PDS is chosen by the item's feed, not by the handle, so the sign-in below works only for
  // an account that this PDS knows.
  const publish::Publisher publisher(feedAccountPds(c, publish::ReadPdsSettings(), item->FeedURL).url);
  auto session = publisher.CreateSession(handle, password);
  if (!session) return common::httpError(res, 401, "auth failed: " + session.error().message);
  // The feed is read only for its language. A failed read and a missing feed both give an empty
  // language, and the post goes ahead.
  auto feed = feeds::getFeed(*c.db, item->FeedURL);
  auto uri = publish::PublishItem(publisher, c.hosts, *session, *item, feed && *feed ? (*feed)->Language : std::string());
  if (!uri) return common::httpError(res, 500, common::wrap("publish failed", uri.error()));
  common::logIfFailed(feeds::MarkItemPublished(*c.db, item->ID, *uri),
                      "API: failed to mark item " + std::to_string(item->ID) + " published");

  // The key PublishItem wrote the post under.
  const std::string rkey = publish::GenerateRkey(item->ID);
  common::json::Writer w;
  w.beginObject()  // keys in sorted order
      .field("itemId", item->ID)
      .field("rkey", rkey)
      .field("status", "published")
      .field("title", item->Title)
      .field("uri", *uri)
      .endObject();
  common::jsonReply(res, std::move(w).finish());
}

// Posts a limited number of one feed's unpublished items to the account named in the request. Once
// the batch has started, failed items no longer turn into an HTTP error: the reply says "complete"
// even if all failed, so callers must look at the failed count and the results.
void handleAPIPublishFeed(core::Crawler& c, const common::Request& req, common::Response& res) {
  if (std::string refused = secretsRefusal(req); !refused.empty()) return common::httpError(res, 400, refused);
  const std::string given = queryParam(req, "url");
  if (given.empty()) return common::httpError(res, 400, "url parameter required");
  const std::string handle = queryParam(req, "handle");
  const std::string password = formParam(req, "password");
  if (handle.empty() || password.empty())
    return common::httpError(res, 400, "handle and password parameters required");

  // The normalized form is the key for the items, the PDS and the feed below.
  const std::string url = urls::normalizeURL(given);
  auto items = feeds::GetUnpublishedItems(*c.db, url, limitOf(req, kPublishFeedPaging));
  if (!items) return common::httpError(res, 500, items.error());
  // Checked before the sign-in, so a feed with nothing to post is answered without opening a
  // session, and a wrong password goes unnoticed.
  if (items->empty()) {
    common::json::Writer w;
    w.beginObject().field("published", 0).field("status", "no_items").endObject();
    return common::jsonReply(res, std::move(w).finish());
  }
  const publish::Publisher publisher(feedAccountPds(c, publish::ReadPdsSettings(), url).url);
  auto session = publisher.CreateSession(handle, password);
  if (!session) return common::httpError(res, 401, "auth failed: " + session.error().message);

  auto feed = feeds::getFeed(*c.db, url);
  const Batch batch =
      publishBatch(c, publisher, *session, *items, feed && *feed ? (*feed)->Language : std::string());
  common::json::Writer w;
  w.beginObject()
      .field("failed", batch.failed)
      .field("published", batch.published)
      .field("results", batch.results)
      .field("status", "complete")
      .endObject();
  common::jsonReply(res, std::move(w).finish());
}

// Posts a feed's unpublished items to the feed's own account, creating that account when the
// sign-in fails. Unlike handleAPIPublishFeed, it takes no handle from the request and accepts only
// feeds whose status is pass.
void handleAPIPublishFeedFull(core::Crawler& c, const common::Request& req, common::Response& res) {
  if (std::string refused = secretsRefusal(req); !refused.empty()) return common::httpError(res, 400, refused);
  const std::string given = queryParam(req, "url");
  if (given.empty()) return common::httpError(res, 400, "url parameter required");
  const std::string adminPassword = formParam(req, "pdsAdminPassword");
  // Required up front even though only createFeedAccount uses it, so a request without it is
  // refused even when the account already exists.
  if (adminPassword.empty()) return common::httpError(res, 400, "pdsAdminPassword parameter required");
  const std::string url = urls::normalizeURL(given);

  auto found = feeds::getFeed(*c.db, url);
  // The outer result tells whether the read worked, the inner optional whether the feed exists;
  // hence 500 and 404 apart.
  if (!found) return common::httpError(res, 500, found.error());
  if (!*found) return common::httpError(res, 404, "feed not found");
  // A reference into found, which must therefore stay alive and unchanged until the handler
  // returns.
  const feeds::Feed& feed = **found;
  if (feed.PublishStatus != feeds::PublishPass)
    return common::httpError(res, 400, "feed is not approved for publishing (status: " + feed.PublishStatus + ")");

  const std::string handle = feed.PublishAccount.empty() ? publish::handleForFeed(c, url) : feed.PublishAccount;
  const publish::PdsSettings settings = publish::ReadPdsSettings();
  std::string password = formParam(req, "feedPassword");
  // A password in the request wins over the configured one; the request is refused only when both
  // are empty.
  if (password.empty()) password = settings.feedPassword;
  if (password.empty()) return common::httpError(res, 400, "feedPassword parameter required");

  // Held by pointer because the publisher may be replaced below by one for another PDS.
  auto publisher = std::make_unique<publish::Publisher>(feedAccountPds(c, settings, url).url);
  auto session = publisher->CreateSession(handle, password);
  if (!session) {
    // An account stored nowhere is made where the publish loop would make it.
    if (!publish::GetAccountHost(*c.db, url)) {
      auto placed = placeAccountByHand(c, settings);
      if (!placed) return common::httpError(res, 500, placed.error());
      // Account creation, the stored host and the batch all use this publisher, so it has to point
      // at the chosen PDS before createFeedAccount runs.
      if (*placed != publisher->pdsHost) publisher = std::make_unique<publish::Publisher>(*placed);
    }
    session = createFeedAccount(c, *publisher, feed, handle, password, adminPassword);
    if (!session) return common::httpError(res, 500, session.error());
    // Stored only after the creation succeeded, and taken from the publisher that made the
    // account. A failure is just logged, since the session is valid and the items can still be
    // posted.
    common::logIfFailed(publish::SetAccountHost(*c.db, url, publisher->pdsHost),
                        "API: failed to store the PDS of " + url);
  }

  // Read after the account step, so a feed without unpublished items still gets its account; the
  // "no_items" reply then names the handle.
  auto items = feeds::GetUnpublishedItems(*c.db, url, limitOf(req, kPublishFeedPaging));
  if (!items) return common::httpError(res, 500, items.error());
  if (items->empty()) {
    common::json::Writer w;
    w.beginObject().field("handle", handle).field("published", 0).field("status", "no_items").endObject();
    return common::jsonReply(res, std::move(w).finish());
  }
  const Batch batch = publishBatch(c, *publisher, *session, *items, feed.Language);
  common::json::Writer w;
  w.beginObject()  // keys in sorted order
      .field("did", session->DID)
      .field("failed", batch.failed)
      .field("handle", handle)
      .field("published", batch.published)
      .field("results", batch.results)
      .field("status", "complete")
      .endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
