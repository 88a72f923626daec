/*
 * Writes one domain as JSON fields in a fixed order, the last four through fieldOmitEmpty and the
 * first three through field.
 */
#include "domains/domain.h"

#include "common/json_writer.h"

namespace domains {

void writeJson(common::json::Writer& w, const Domain& d) {
  w.field("host", d.Host)
      .field("status", d.Status)
      .field("crawled_at", d.CrawledAt)
      .fieldOmitEmpty("feeds_found", d.FeedsFound)
      .fieldOmitEmpty("last_error", d.LastError)
      .fieldOmitEmpty("tld", d.TLD)
      .fieldOmitEmpty("miss_count", d.MissCount);
}

}  // namespace domains
