/*
 * Turns the chosen statuses and types into SQL conditions, with the lists bound as array
 * parameters. Including joins the type list and "empty" with OR; excluding negates both and joins
 * them with AND.
 */
#include "search/feed_filter.h"

#include "storage/sql_builder.h"

namespace feeds {

namespace {

constexpr char kNoItems[] = "(f.item_count IS NULL OR f.item_count = 0)";
constexpr char kHasItems[] = "f.item_count > 0";

}  // namespace

void FeedFilter::addConditions(storage::SqlConditions& sql, UntypedFeeds untyped) const {
  bool exclude = excludes();
  if (!statuses.empty()) {
    std::string list = sql.bind(storage::textArray(statuses)) + "::text[]";
    // In SQL a NULL status compared with <> ALL gives NULL, which would drop the row, so exclusion
    // admits NULL explicitly.
    sql.add(exclude ? "(f.publish_status IS NULL OR f.publish_status <> ALL(" + list + "))"
                    : "f.publish_status = ANY(" + list + ")");
  }
  if (types.empty()) {
    if (withoutItems) sql.add(exclude ? kHasItems : kNoItems);
    return;
  }
  std::string list = sql.bind(storage::textArray(types)) + "::text[]";
  if (!exclude) {
    std::string inList = "f.type = ANY(" + list + ")";
    sql.add(withoutItems ? "(" + inList + " OR " + kNoItems + ")" : inList);
    return;
  }
  std::string notInList = "f.type <> ALL(" + list + ")";
  if (!withoutItems) {
    sql.add("(f.type IS NULL OR " + notInList + ")");
  } else if (untyped == UntypedFeeds::Pass) {
    // The inner parentheses make the item condition apply to untyped feeds too.
    sql.add("((f.type IS NULL OR " + notInList + ") AND " + kHasItems + ")");
  } else {
    sql.add("(f.type IS NOT NULL AND " + notInList + " AND " + kHasItems + ")");
  }
}

}  // namespace feeds
