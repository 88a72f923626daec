// The lists behind the publishing decisions, a feed's queue and the handle preview.
#include <map>
#include <optional>
#include <vector>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "parse/feed.h"
#include "feeds/feed_store.h"
#include "parse/item.h"
#include "feeds/item_store.h"
#include "publish/feed_accounts.h"
#include "publish/publish_loop.h"
#include "storage/db.h"
#include "web/api.h"
#include "web/api_publish.h"

namespace web {

namespace {

// These lists are [] when empty, unlike the row lists of other endpoints.
template <class T>
void listReply(common::Response& res, const std::vector<T>& list) {
  common::json::Writer w;
  // The writer picks the output by element type, so a new kind of list needs its own writeJson
  // overload.
  w.value(list);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace

void handleAPIPublishEnabled(core::Crawler& c, const common::Request&, common::Response& res) {
  auto found = feeds::GetFeedsByPublishStatus(*c.db, feeds::PublishPass);
  if (!found) return common::httpError(res, 500, found.error());
  // Read once for all feeds and looked up by URL below, whereas the unpublished count takes one
  // query per feed.
  auto failing = feeds::GetPublishFailures(*c.db);
  if (!failing) return common::httpError(res, 500, failing.error());
  std::vector<FeedPublishInfo> list;
  for (const feeds::Feed& f : *found) {
    // Filled by position, so the order must match the fields of FeedPublishInfo. A count that
    // cannot be read shows as 0 rather than failing the list. The two error fields start empty,
    // and writeJson leaves them out unless a failure is found.
    FeedPublishInfo info{f.URL, f.Title, f.PublishAccount, feeds::GetUnpublishedItemCount(*c.db, f.URL).value_or(0)};
    if (auto failure = failing->find(f.URL); failure != failing->end()) {
      info.publish_error = failure->second.Error;
      info.publish_error_at = failure->second.At;
    }
    list.push_back(std::move(info));
  }
  listReply(res, list);
}

void handleAPIPublishDenied(core::Crawler& c, const common::Request&, common::Response& res) {
  auto found = feeds::GetFeedsByPublishStatus(*c.db, feeds::PublishSkip);
  if (!found) return common::httpError(res, 500, found.error());
  std::vector<FeedDeniedInfo> list;
  // Also filled by position: swapping two of these strings would compile and mislabel the reply.
  for (const feeds::Feed& f : *found) list.push_back({f.URL, f.Title, f.SourceHost});
  listReply(res, list);
}

void handleAPIPublishCandidates(core::Crawler& c, const common::Request& req, common::Response& res) {
  // A negative limit is passed through by limitOf, so the refusal shows up here as a failed query
  // and a 500.
  auto found = feeds::GetPublishCandidates(*c.db, limitOf(req, kPublishQueuePaging));
  if (!found) return common::httpError(res, 500, found.error());
  std::vector<CandidateInfo> list;
  // The handle is worked out for each candidate while the list is built, not read from the feed's
  // row.
  for (const feeds::Feed& f : *found)
    list.push_back({f.URL, f.Title, f.Category, f.SourceHost, f.ItemCount, publish::handleForFeed(c, f.URL), f.Language});
  listReply(res, list);
}

void handleAPIUnpublishedItems(core::Crawler& c, const common::Request& req, common::Response& res) {
  const std::string url = queryParam(req, "url");
  if (url.empty()) return common::httpError(res, 400, "url parameter required");
  auto items = feeds::GetUnpublishedItems(*c.db, url, limitOf(req, kPublishQueuePaging));
  if (!items) return common::httpError(res, 500, items.error());
  // The stored items go out directly, without a reply record of their own as the feed lists have,
  // so a change to how items are written also changes this reply.
  listReply(res, *items);
}

void handleAPIDeriveHandle(core::Crawler& c, const common::Request& req, common::Response& res) {
  const std::string url = queryParam(req, "url");
  if (url.empty()) return common::httpError(res, 400, "url parameter required");
  common::json::Writer w;
  // Uses the same handleForFeed call as the candidate list, so that preview and list agree for a
  // URL. Whether the feed is stored is not checked here.
  w.beginObject().field("handle", publish::handleForFeed(c, url)).field("url", url).endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
