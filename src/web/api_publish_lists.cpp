// The lists behind the publishing decisions, a feed's queue and the handle preview.
#include <vector>

#include "common/http_reply.h"
#include "common/json_writer.h"
#include "feeds/feed.h"
#include "feeds/item.h"
#include "publish/handle/handle.h"
#include "web/api.h"
#include "web/api_publish.h"

namespace web {

namespace {

// These lists are [] when empty, unlike the row lists of other endpoints.
template <class T>
void listReply(common::Response& res, const std::vector<T>& list) {
  common::json::Writer w;
  w.value(list);
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace

void handleAPIPublishEnabled(core::Crawler& c, const common::Request&, common::Response& res) {
  auto found = feeds::GetFeedsByPublishStatus(c, feeds::PublishPass);
  if (!found) return common::httpError(res, 500, found.error().message);
  std::vector<FeedPublishInfo> list;
  for (const feeds::Feed& f : *found)
    list.push_back({f.URL, f.Title, f.PublishAccount, feeds::GetUnpublishedItemCount(c, f.URL).value_or(0)});
  listReply(res, list);
}

void handleAPIPublishDenied(core::Crawler& c, const common::Request&, common::Response& res) {
  auto found = feeds::GetFeedsByPublishStatus(c, feeds::PublishSkip);
  if (!found) return common::httpError(res, 500, found.error().message);
  std::vector<FeedDeniedInfo> list;
  for (const feeds::Feed& f : *found) list.push_back({f.URL, f.Title, f.SourceHost});
  listReply(res, list);
}

void handleAPIPublishCandidates(core::Crawler& c, const common::Request& req, common::Response& res) {
  auto found = feeds::GetPublishCandidates(c, limitOf(req, kPublishQueuePaging));
  if (!found) return common::httpError(res, 500, found.error().message);
  std::vector<CandidateInfo> list;
  for (const feeds::Feed& f : *found)
    list.push_back({f.URL, f.Title, f.Category, f.SourceHost, f.ItemCount, publish::DeriveHandleFromFeed(f.URL)});
  listReply(res, list);
}

void handleAPIUnpublishedItems(core::Crawler& c, const common::Request& req, common::Response& res) {
  const std::string url = queryParam(req, "url");
  if (url.empty()) return common::httpError(res, 400, "url parameter required");
  auto items = feeds::GetUnpublishedItems(c, url, limitOf(req, kPublishQueuePaging));
  if (!items) return common::httpError(res, 500, items.error().message);
  listReply(res, *items);
}

void handleAPIDeriveHandle(core::Crawler&, const common::Request& req, common::Response& res) {
  const std::string url = queryParam(req, "url");
  if (url.empty()) return common::httpError(res, 400, "url parameter required");
  common::json::Writer w;
  w.beginObject().field("handle", publish::DeriveHandleFromFeed(url)).field("url", url).endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
