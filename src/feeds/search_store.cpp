/*
 * Runs a search's queries on domains, feeds and items and turns the rows into records or named
 * counts. The WHERE text and its arguments come ready-made from SearchConditions. Page queries add
 * their own arguments behind those, so each placeholder number has to be taken just before its
 * value is pushed. Counting groups rows in SQL and leaves the totals and reply keys to
 * SummarizeCounts.
 */
#include "feeds/search_store.h"

#include "feeds/feed_store.h"
#include "feeds/item_store.h"
#include "storage/sql_builder.h"

namespace feeds {

namespace {

using Counts = std::map<std::string, int64_t>;

// A status or type that no row has is absent from the grouped result, so a missing key counts as
// 0.
int64_t countOf(const Counts& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

int64_t sum(const Counts& counts) {
  int64_t total = 0;
  for (const auto& [key, n] : counts) total += n;
  return total;
}

// The "$n" of the next argument.
std::string nextArg(const std::vector<storage::Param>& args) { return "$" + std::to_string(args.size() + 1); }

}  // namespace

std::vector<Feed> SearchFeeds(storage::DB& db, const SearchFilter& filter, int limit, int offset) {
  const SearchConditions where = searchConditions(filter);
  std::vector<storage::Param> args = where.args;
  const std::string words = nextArg(args);
  // The plain pattern is bound beside its LIKE form because the ranking parses words. With a TLD
  // filter the arguments are $1 TLD, $2 LIKE pattern, $3 words, $4 limit and $5 offset; without
  // one, each later number is one lower.
  args.push_back(filter.Pattern);
  const std::string limitArg = nextArg(args);
  args.push_back(std::to_string(limit));
  const std::string offsetArg = nextArg(args);
  args.push_back(std::to_string(offset));
  // The rank only orders the feeds: one matched by part of a word is still found. The URL as last
  // key settles ties, so pages don't shuffle equal feeds.
  auto rows = storage::queryRows(
      db,
      selectFeeds("f WHERE (" + where.feeds + ") ORDER BY ts_rank(f.search_vector, plainto_tsquery('english', " +
                  words + ")) DESC, f.newest_item_date DESC NULLS LAST, f.url LIMIT " + limitArg + " OFFSET " +
                  offsetArg),
      args);
  std::vector<Feed> found;
  if (!rows) return found;
  for (const storage::Row row : *rows) {
    auto feed = scanFeedRow(row);
    if (!feed) break;
    found.push_back(std::move(*feed));
  }
  return found;
}

std::vector<Item> SearchItemTitles(storage::DB& db, const std::vector<std::string>& feedURLs, std::string_view pattern,
                                   int limit) {
  std::string sql = "SELECT ";
  sql += kItemLeadColumns;
  // The URLs travel as one array, so the placeholders stay $1 to $3 for any number of feeds. The
  // limit covers all these feeds together, not each one.
  sql += ", updated_at FROM items i WHERE i.feed_url = ANY($1::text[]) AND " + like("i.title", "$2") +
         " ORDER BY i.pub_date DESC LIMIT $3";
  std::vector<Item> found;
  auto rows = storage::queryRows(db, sql, {storage::textArray(feedURLs), likePattern(pattern), std::to_string(limit)});
  if (!rows) return found;
  for (const storage::Row row : *rows) {
    ItemRow read;
    // The extra destination receives updated_at, which the SELECT lists after the lead columns;
    // the two orders must agree.
    auto item = read.scan(row, &read.updatedAt);
    if (!item) break;
    found.push_back(std::move(*item));
  }
  return found;
}

common::Result<storage::Rows> SearchDomainRows(storage::DB& db, const SearchConditions& where, int limit, int offset) {
  std::vector<storage::Param> args = where.args;
  const std::string limitArg = nextArg(args);
  args.push_back(std::to_string(limit));
  const std::string offsetArg = nextArg(args);
  args.push_back(std::to_string(offset));
  // A NULL feeds_found is read as 0 in the sort too, since PostgreSQL would otherwise put NULLs
  // first in descending order.
  return storage::queryRows(
      db,
      "SELECT d.host, d.tld::text, d.status, d.last_error, COALESCE(d.feeds_found, 0) FROM domains d "
      "WHERE (" + where.domains + ") ORDER BY COALESCE(d.feeds_found, 0) DESC, d.host, d.tld LIMIT " + limitArg +
          " OFFSET " + offsetArg,
      args);
}

Counts SummarizeCounts(const Counts& domains, const Counts& feeds, int64_t empty, const Counts& types) {
  Counts out;
  out["total_domains"] = sum(domains);
  out["total_feeds"] = sum(feeds);
  for (const char* status : {"pass", "skip", "hold", "dead"}) {
    out[std::string(status) + "_domains"] = countOf(domains, status);
    out[std::string(status) + "_feeds"] = countOf(feeds, status);
  }
  out["empty_feeds"] = empty;
  out["rss_feeds"] = countOf(types, "rss");
  out["atom_feeds"] = countOf(types, "atom");
  out["json_feeds"] = countOf(types, "json");
  // The remainder takes in every other type: with rss 7, atom 2, unknown 1 and another type 1, it
  // is 11 - 7 - 2 - 0 = 2.
  out["unknown_feeds"] = sum(types) - out["rss_feeds"] - out["atom_feeds"] - out["json_feeds"];
  return out;
}

common::Result<Counts> CountSearch(storage::DB& db, const SearchConditions& where) {
  Counts domains;
  {
    auto rows = storage::queryRows(
        db, "SELECT d.status, COUNT(*) FROM domains d WHERE (" + where.domains + ") GROUP BY d.status", where.args);
    if (!rows) return std::unexpected(rows.error());
    for (const storage::Row row : *rows) {
      std::string status;
      int64_t n = 0;
      if (!row.Scan(&status, &n)) break;
      domains[status] += n;
    }
  }
  // Every feed count from one reading of the matching feeds.
  Counts feeds, types;
  int64_t empty = 0;
  {
    auto rows = storage::queryRows(db,
                                   "SELECT COALESCE(f.status, 'hold'), COALESCE(f.type, 'unknown'), "
                                   "(f.item_count IS NULL OR f.item_count = 0), COUNT(*) FROM feeds f WHERE (" +
                                       where.feeds + ") GROUP BY 1, 2, 3",
                                   where.args);
    if (!rows) return std::unexpected(rows.error());
    for (const storage::Row row : *rows) {
      std::string status, type;
      bool withoutItems = false;
      int64_t n = 0;
      if (!row.Scan(&status, &type, &withoutItems, &n)) break;
      // A status recurs across types and emptiness, hence the adding: (pass, rss, false, 7) and
      // (pass, atom, true, 2) give pass 9, rss 7, atom 2 and empty 2.
      feeds[status] += n;
      types[type] += n;
      if (withoutItems) empty += n;
    }
  }

  return SummarizeCounts(domains, feeds, empty, types);
}

}  // namespace feeds
