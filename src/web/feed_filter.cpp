/*
 * Turns the feed filter and search parameters of a request into SQL conditions over the feeds
 * table, aliased f. A filter is first read from the query and later adds its conditions to a
 * statement being built; request values go in through bind, and only fixed text is joined into the
 * SQL.
 */
#include "web/feed_filter.h"

#include "web/api.h"

namespace web {

namespace {

// The pieces of a text split at ","; none for the empty text.
std::vector<std::string> commaPieces(const std::string& text) {
  // Empty pieces are kept: "a,,b" gives "a", "" and "b", and "a," ends with an empty piece.
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    pieces.push_back(text.substr(start, comma - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

constexpr char kNoItems[] = "(f.item_count IS NULL OR f.item_count = 0)";
constexpr char kHasItems[] = "f.item_count > 0";

}  // namespace

FeedFilter FeedFilter::FromRequest(const common::Request& req) {
  FeedFilter filter;
  filter.statuses = commaPieces(queryParam(req, "feedStatuses"));
  // "empty" is not a stored type but asks for feeds without items: "rss,empty" gives the types
  // {rss} and sets withoutItems.
  for (auto& piece : commaPieces(queryParam(req, "feedTypes"))) {
    if (piece == "empty") {
      filter.withoutItems = true;
    } else {
      filter.types.push_back(std::move(piece));
    }
  }
  filter.mode = queryParam(req, "feedMode");
  return filter;
}

void FeedFilter::addConditions(SqlConditions& sql, UntypedFeeds untyped) const {
  bool exclude = excludes();
  if (!statuses.empty()) {
    std::string list = sql.bind(textArray(statuses)) + "::text[]";
    // In SQL, NULL <> ALL(...) is NULL, not true, so feeds without a publish status need the IS
    // NULL arm to survive an exclusion.
    sql.add(exclude ? "(f.publish_status IS NULL OR f.publish_status <> ALL(" + list + "))"
                    : "f.publish_status = ANY(" + list + ")");
  }
  if (types.empty()) {
    // With no types and no "empty" nothing is added, so the feeds stay unrestricted by type.
    if (withoutItems) sql.add(exclude ? kHasItems : kNoItems);
    return;
  }
  std::string list = sql.bind(textArray(types)) + "::text[]";
  if (!exclude) {
    std::string inList = "f.type = ANY(" + list + ")";
    // Including joins the two choices with OR: "rss,empty" keeps rss feeds as well as feeds of
    // other types that have no items.
    sql.add(withoutItems ? "(" + inList + " OR " + kNoItems + ")" : inList);
    return;
  }
  std::string notInList = "f.type <> ALL(" + list + ")";
  if (!withoutItems) {
    sql.add("(f.type IS NULL OR " + notInList + ")");
  } else if (untyped == UntypedFeeds::Pass) {
    // Excluding negates that OR, so both parts must hold: for "rss,empty" a feed must not be rss
    // and must have items. The caller's choice decides whether a feed with a NULL type passes.
    sql.add("((f.type IS NULL OR " + notInList + ") AND " + kHasItems + ")");
  } else {
    sql.add("(f.type IS NOT NULL AND " + notInList + " AND " + kHasItems + ")");
  }
}

void addSearchCondition(SqlConditions& sql, const SearchFilter& search, std::string_view hostColumn) {
  if (search.Pattern.empty()) return;
  // Bound once; the same placeholder text is reused in each condition below.
  std::string like = sql.bind(likePattern(search.Pattern));
  std::string host = "lower(" + std::string(hostColumn) + ") LIKE " + like;
  std::string url = "lower(f.url) LIKE " + like;
  std::string title = "lower(f.title) LIKE " + like;
  std::string description = "lower(f.description) LIKE " + like;
  // EXISTS rather than a join, so a feed with several matching items still gives one row.
  std::string item = "EXISTS (SELECT 1 FROM items i WHERE i.feed_url = f.url AND lower(i.title) LIKE " + like + ")";
  const std::string& type = search.Type;
  if (type == SearchURL) {
    sql.add(url);
  } else if (type == SearchItem) {
    sql.add(item);
  } else if (type == SearchTitle) {
    sql.add(title);
  } else if (type == SearchDescription) {
    sql.add(description);
  } else if (type == SearchDomain) {
    sql.add(host);
  } else {
    // Any other type, including none, searches all five places.
    sql.add("(" + host + " OR " + url + " OR " + title + " OR " + description + " OR " + item + ")");
  }
}

}  // namespace web
