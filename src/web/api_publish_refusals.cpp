// The items of a feed the PDS refused, and the operator's retry of one.
#include "common/json_writer.h"
#include "feeds/item_store.h"
#include "http/http_reply.h"
#include "web/api.h"
#include "web/api_publish.h"

namespace web {

// Answers with a JSON array, one object per refused item, in the order the store returns them.
void handleAPIPublishFailures(core::Crawler& c, const common::Request& req, common::Response& res) {
  const std::string url = queryParam(req, "url");
  if (url.empty()) return common::httpError(res, 400, "url parameter required");
  auto refused = feeds::GetRefusedItems(*c.db, url);
  if (!refused) return common::httpError(res, 500, refused.error());
  common::json::Writer w;
  // Opened before the loop, so a feed with no refused items gives an empty array.
  w.beginArray();
  for (const feeds::RefusedItem& item : *refused) {
    // Clients must treat retry_at as optional: it is left out when its text is empty, while the
    // other keys are always written.
    w.beginObject()  // keys in sorted order
        .field("attempts", item.Attempts)
        .field("id", item.ID)
        .field("last_attempt", item.LastAttempt)
        .field("link", item.Link)
        .field("reason", item.Reason)
        .fieldOmitEmpty("retry_at", optionalTimeText(item.RetryAt))
        .field("title", item.Title)
        .endObject();
  }
  w.endArray();
  common::jsonReply(res, std::move(w).finish());
}

// Only changes the item's state in the database; nothing is posted here, hence the status "queued"
// in the reply.
void handleAPIRetryItem(core::Crawler& c, const common::Request& req, common::Response& res) {
  const std::string given = queryParam(req, "itemId");
  if (given.empty()) return common::httpError(res, 400, "itemId parameter required");
  const std::optional<int64_t> id = scanInteger(given);
  if (!id) return common::httpError(res, 400, "itemId must be a number");
  auto retried = feeds::RetryRefusedItem(*c.db, *id);
  if (!retried) return common::httpError(res, 500, retried.error());
  // A false value means the call worked but found no refused item to retry, which is kept apart
  // from the database failure above.
  if (!*retried) return common::httpError(res, 404, "no refused item waiting with this id");
  common::json::Writer w;
  w.beginObject().field("itemId", *id).field("status", "queued").endObject();
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace web
