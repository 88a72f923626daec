// The publishing endpoints' reply records and the PDS a request talks to.
#include "web/api_publish.h"

#include <algorithm>
#include <climits>

namespace web {

// The count is written even when it is 0, while the two failure keys appear only when set.
void writeJson(common::json::Writer& w, const FeedPublishInfo& f) {
  w.field("url", f.url).field("title", f.title).field("account", f.account).field("unpublished_count",
                                                                                  f.unpublished_count);
  w.fieldOmitEmpty("publish_error", f.publish_error).fieldOmitEmpty("publish_error_at", f.publish_error_at);
}

void writeJson(common::json::Writer& w, const FeedDeniedInfo& f) {
  w.field("url", f.url).field("title", f.title).field("source_host", f.source_host);
}

void writeJson(common::json::Writer& w, const CandidateInfo& f) {
  w.field("url", f.url)
      .field("title", f.title)
      .field("category", f.category)
      .field("source_host", f.source_host)
      .field("item_count", f.item_count)
      .field("derived_handle", f.derived_handle)
      .field("language", f.language);
}

// A posted item normally shows its uri and a failed one its error, as an empty one of the two is
// left out.
void writeJson(common::json::Writer& w, const PublishResult& r) {
  w.field("item_id", r.item_id).field("title", r.title).fieldOmitEmpty("uri", r.uri).fieldOmitEmpty("error", r.error);
}

std::string requestPdsHost(const common::Request& req, std::string_view fallback) {
  // An empty `pds` counts the same as a missing one. The fallback is copied into the returned
  // string, so the result does not depend on the view's lifetime.
  std::string pds = queryParam(req, "pds");
  return pds.empty() ? std::string(fallback) : pds;
}

int limitOf(const common::Request& req, PageLimits limits) {
  // Raising the value to INT_MIN before the cast keeps a negative limit negative: -4294967295
  // becomes -2147483648, where the cast alone would wrap it to 1.
  return static_cast<int>(std::max<int64_t>(pageOf(req, limits).limit, INT_MIN));
}

}  // namespace web
