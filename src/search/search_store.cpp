#include "search/search_store.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "feeds/feed_store.h"
#include "feeds/item_store.h"
#include "storage/row_counts.h"
#include "storage/sql_builder.h"

namespace feeds {

namespace {

using Counts = std::map<std::string, int64_t>;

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

FoundFeeds SearchFeeds(storage::DB& db, const SearchFilter& filter, int limit, int offset) {
  SearchSet set = searchSet(filter, kSearchCap);
  std::vector<storage::Param>& args = set.args;
  const std::string words = nextArg(args);
  args.push_back(filter.Pattern);
  const std::string limitArg = nextArg(args);
  args.push_back(std::to_string(limit));
  const std::string offsetArg = nextArg(args);
  args.push_back(std::to_string(offset));
  auto rows = storage::queryRows(
      db,
      set.with + "SELECT " + kFeedColumns + ", " + set.itemsCapped +
          " FROM feeds f WHERE f.url = ANY(ARRAY(SELECT url FROM found_feeds)) ORDER BY ts_rank(f.search_vector, "
          "plainto_tsquery('english', " + words + ")) DESC, f.newest_item_date DESC NULLS LAST, f.url LIMIT " +
          limitArg + " OFFSET " + offsetArg,
      args);
  FoundFeeds found;
  if (!rows) return found;
  for (const storage::Row row : *rows) {
    const int flag = row.columns() - 1;  // after the feed's columns
    found.itemsCapped = row.text(flag) == "t";
    auto feed = scanFeedRow(row.leading(flag));
    if (!feed) break;
    found.feeds.push_back(std::move(*feed));
  }
  return found;
}

namespace {

// Whether fewer than `few` rows are in `from` ("FROM ... WHERE ...", its values in `args`),
// counted up to `few`: a rare match is read whole, a common one only until the count is reached.
common::Result<bool> fewerRowsThan(storage::DB& db, const std::string& from, std::vector<storage::Param> args,
                                   int64_t few) {
  const std::string limit = nextArg(args);
  args.push_back(std::to_string(few));
  auto rows = storage::queryRows(db, "SELECT COUNT(*) FROM (SELECT 1 " + from + " LIMIT " + limit + ") counted", args);
  if (!rows) return std::unexpected(rows.error());
  int64_t counted = few;
  for (const storage::Row row : *rows) {
    if (!row.Scan(&counted)) break;
  }
  return counted < few;
}

}  // namespace

std::vector<Item> SearchItemTitles(storage::DB& db, const std::vector<std::string>& feedURLs, std::string_view pattern,
                                   bool common, int limit) {
  std::vector<Item> found;
  if (feedURLs.empty()) return found;
  const std::string p = likePattern(pattern);
  const std::string columns = std::string(kItemLeadColumns) + ", updated_at";
  std::string sql;
  std::vector<storage::Param> args = {p, std::to_string(limit)};
  if (!common) {
    // A rare word's items, all of them from the title index, kept when their feed is listed.
    sql = "SELECT " + columns + " FROM (SELECT * FROM items i WHERE " + like("i.title", "$1") + " LIMIT " +
          std::to_string(kSearchCap) + ") i WHERE i.feed_url = ANY($3::text[]) ORDER BY i.pub_date DESC LIMIT $2";
    args.push_back(storage::textArray(feedURLs));
  } else {
    // Each listed feed's items read newest first along (feed_url, pub_date), the feeds merged
    // in date order (a branch each, ordered and limited, so that the planner can only merge
    // them): the reading stops once the newest matches of them all are found, a few rows a
    // feed for a common word, however large the feeds.
    for (const std::string& url : feedURLs) {
      sql += sql.empty() ? "" : " UNION ALL ";
      sql += "(SELECT " + columns + " FROM items i WHERE i.feed_url = " + nextArg(args) + " AND " + like("i.title", "$1") +
             " ORDER BY i.pub_date DESC LIMIT $2)";
      args.push_back(url);
    }
    sql = "SELECT * FROM (" + sql + ") i ORDER BY i.pub_date DESC LIMIT $2";
  }
  auto rows = storage::queryRows(db, sql, args);
  if (!rows) return found;
  for (const storage::Row row : *rows) {
    ItemRow read;
    auto item = read.scan(row, &read.updatedAt);
    if (!item) break;
    found.push_back(std::move(*item));
  }
  return found;
}

common::Result<storage::Rows> SearchDomainRows(storage::DB& db, const SearchFilter& filter, int limit, int offset) {
  SearchSet set = searchSet(filter, kSearchCap);
  std::vector<storage::Param>& args = set.args;
  const std::string limitArg = nextArg(args);
  args.push_back(std::to_string(limit));
  const std::string offsetArg = nextArg(args);
  args.push_back(std::to_string(offset));
  return storage::queryRows(db,
                            set.with +
                                "SELECT host, tld::text, status, last_error, COALESCE(feeds_found, 0) FROM found_domains "
                                "ORDER BY COALESCE(feeds_found, 0) DESC, host, tld LIMIT " + limitArg + " OFFSET " +
                                offsetArg,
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
  out["unknown_feeds"] = sum(types) - out["rss_feeds"] - out["atom_feeds"] - out["json_feeds"];
  return out;
}

common::Result<SearchCounts> CountSearch(storage::DB& db, const SearchFilter& filter) {
  const SearchSet set = searchSet(filter, kSearchCap);
  // Every count from one reading of what the search found.
  auto rows = storage::queryRows(
      db,
      set.with +
          "SELECT 'domains', status, NULL, FALSE, COUNT(*) FROM found_domains GROUP BY status UNION ALL "
          "SELECT 'feeds', COALESCE(status, 'hold'), COALESCE(type, 'unknown'), (item_count IS NULL OR item_count = 0), "
          "COUNT(*) FROM found_feeds GROUP BY 2, 3, 4 UNION ALL "
          "SELECT 'capped', NULL, NULL, capped, 0 FROM search_capped",
      set.args);
  if (!rows) return std::unexpected(rows.error());
  Counts domains, feeds, types;
  int64_t empty = 0;
  bool capped = false;
  for (const storage::Row row : *rows) {
    std::string kind;
    std::optional<std::string> status, type;
    bool flag = false;
    int64_t n = 0;
    if (!row.Scan(&kind, &status, &type, &flag, &n)) break;
    if (kind == "capped") {
      capped = flag;
    } else if (kind == "domains") {
      domains[status.value_or("")] += n;
    } else {
      feeds[status.value_or("hold")] += n;
      types[type.value_or("unknown")] += n;
      if (flag) empty += n;
    }
  }
  return SearchCounts{SummarizeCounts(domains, feeds, empty, types), capped};
}

namespace {

// A statement that starts from the search's set: its values bound first, in its order.
struct FromSearch {
  SearchSet set;
  storage::SqlConditions sql;
  explicit FromSearch(const SearchFilter& search) : set(searchSet(search, kSearchCap)) {
    for (const storage::Param& arg : set.args) sql.bind(arg);
  }
};

constexpr char kCapped[] = "(SELECT capped FROM search_capped)";
constexpr char kFoundFeed[] = "f.url = ANY(ARRAY(SELECT url FROM found_feeds))";

// Used by the domain listing.

constexpr char kDomainColumns[] = "SELECT d.host, d.tld, d.status, d.last_error, ";

struct Listing {
  std::string statement;  // without LIMIT and OFFSET
  storage::SqlConditions sql;
};

// Domains that have a feed meeting the feed filter, in listing order, for filters that many
// feeds meet, which a page soon finds enough of: the feeds read in the order of their domain
// keys (under a TLD, of its keys), each feed's domain looked up, and each domain kept once.
// DISTINCT ON can only take its rows in order, so the walk stops when the page is full.
void byFeedFilter(Listing& l, const FeedFilter& filter, const std::string& tld, const std::string& status) {
  storage::SqlConditions& sql = l.sql;
  const std::string outer = status.empty() ? "" : " AND d.status = " + sql.bind(status);
  filter.addConditions(sql, UntypedFeeds::Pass);
  sql.add("strpos(f.source_host, '.') > 0");
  if (!tld.empty()) sql.add(domainTLDOf("f.source_host") + " = " + sql.bind(tld));
  l.statement = "SELECT DISTINCT ON (k.host, k.tld) d.host, d.tld, d.status, d.last_error, d.feeds_found FROM (SELECT " +
                domainKeyOf("f.source_host") + " FROM feeds f WHERE " + sql.takeConditions() +
                ") k(host, tld) CROSS JOIN LATERAL (SELECT * FROM domains d WHERE d.host = k.host AND d.tld::text = k.tld" +
                outer + " LIMIT 1) d ORDER BY k.host, k.tld";
}

// The same domains found from their feeds: those of the search's set that meet the filter,
// and the domains it finds by host that have a feed meeting it; without a search, every feed
// meeting the filter, when they are few.
void byFilteredFeeds(Listing& l, const FeedFilter& filter, const SearchFilter& search, const std::string& tld,
                     const std::string& status) {
  std::optional<FromSearch> found;
  if (!search.Pattern.empty()) {
    // The listing's own TLD, the parameter's or the search's, applies to the domains.
    SearchFilter anyTLD = search;
    anyTLD.TLD.clear();
    found.emplace(anyTLD);
  }
  storage::SqlConditions& sql = found ? found->sql : l.sql;
  std::string keys;
  if (!found || search.Type != SearchDomain) {
    filter.addConditions(sql, UntypedFeeds::Pass);
    if (found) sql.add(kFoundFeed);
    sql.add("strpos(f.source_host, '.') > 0");
    keys = "SELECT " + domainKeyOf("f.source_host") + " FROM feeds f WHERE " + sql.takeConditions();
  }
  if (found && searchMatchesDomains(search)) {
    filter.addConditions(sql, UntypedFeeds::Pass);
    if (!keys.empty()) keys += " UNION ALL ";
    keys += "SELECT b.host, b.tld::text FROM domains_by_host b WHERE EXISTS (SELECT 1 FROM feeds f "
            "WHERE f.source_host = b.host || '.' || b.tld AND " + sql.takeConditions() + ")";
  }
  std::string outer;
  if (!tld.empty()) outer += " AND d.tld = " + sql.bind(tld);
  if (!status.empty()) outer += " AND d.status = " + sql.bind(status);
  // The keys in listing order, each looked up until the page is full.
  l.statement = (found ? found->set.with + ", " : std::string("WITH ")) + "listed(host, tld) AS MATERIALIZED (" + keys +
                ") " + kDomainColumns +
                "d.feeds_found FROM (SELECT DISTINCT host, tld FROM listed ORDER BY host, tld) k CROSS JOIN LATERAL (SELECT * FROM "
                "domains d WHERE d.host = k.host AND d.tld::text = k.tld" + outer + ") d ORDER BY k.host, k.tld";
  if (found) l.sql = std::move(found->sql);
}

// Whether fewer than `few` feeds meet the filter.
common::Result<bool> fewFeedsMeet(storage::DB& db, const FeedFilter& filter, int64_t few) {
  storage::SqlConditions sql;
  filter.addConditions(sql, UntypedFeeds::Pass);
  return fewerRowsThan(db, "FROM feeds f" + sql.where(), sql.params(), few);
}

// Reading n feeds meeting a filter costs about as much as walking (listed / n) × all feeds in
// listing order to find `listed` domains, so the two ways meet at sqrt(listed × all feeds).
common::Result<int64_t> fewFeedsFor(storage::DB& db, int64_t listed) {
  auto kept = storage::keptCounts(db, {"feeds_status"});
  if (!kept) return std::unexpected(kept.error());
  int64_t feeds = 0;
  for (const storage::KeptCount& c : *kept) feeds += c.n;
  return std::max<int64_t>(1, int64_t(std::sqrt(double(std::max<int64_t>(listed, 1)) * double(feeds))));
}

// Domains with feeds that have items, counted.
void byFeedsWithItems(Listing& l, const std::string& tld, const std::string& status, const std::string& search) {
  storage::SqlConditions& sql = l.sql;
  const char* order = " ORDER BY d.tld, d.host";
  if (!tld.empty()) {
    sql.add("d.tld = " + sql.bind(tld));
    sql.add(status.empty() ? "d.status <> 'skip'" : "d.status = " + sql.bind(status));
    order = " ORDER BY d.host";
  } else if (!search.empty()) {
    sql.add("d.status <> 'skip'");
    sql.add("lower(d.host) LIKE " + sql.bind(likePattern(search)));
  } else if (!status.empty()) {
    sql.add("d.status = " + sql.bind(status));
  } else {
    sql.add("d.status <> 'skip'");
  }
  // Each domain in listing order counts its feeds by key, so a page reads as many domains as
  // it takes to fill it, not every feed with items.
  sql.add("with_items.n > 0");
  l.statement = kDomainColumns;
  l.statement +=
      "with_items.n FROM domains d CROSS JOIN LATERAL (SELECT COUNT(*) AS n FROM feeds f "
      "WHERE f.source_host = d.host || '.' || d.tld AND f.item_count > 0) with_items" +
      sql.where() + order;
}

// Domains straight from their table.
void byDomain(Listing& l, const std::string& tld, const std::string& status, const std::string& search) {
  storage::SqlConditions& sql = l.sql;
  const char* order = " ORDER BY d.tld, d.host";
  if (!tld.empty()) {
    sql.add("d.tld = " + sql.bind(tld));
    if (!status.empty()) sql.add("d.status = " + sql.bind(status));
    if (!search.empty()) sql.add("lower(d.host) LIKE " + sql.bind(likePattern(search)));
    order = " ORDER BY d.host";
  } else if (!status.empty()) {
    sql.add("d.status = " + sql.bind(status));
  } else {
    sql.add("d.status <> 'skip'");
  }
  l.statement = kDomainColumns;
  l.statement += "d.feeds_found FROM domains d" + sql.where() + order;
}

}  // namespace

common::Result<storage::Rows> ListDomainRows(storage::DB& db, const DomainListing& which, int64_t limit, int64_t offset) {
  Listing listing;
  if (which.filter) {
    bool fromFeeds = !which.search.Pattern.empty();
    if (!fromFeeds) {
      auto threshold = which.fewFeeds ? common::Result<int64_t>(*which.fewFeeds) : fewFeedsFor(db, limit + offset);
      if (!threshold) return std::unexpected(threshold.error());
      auto few = fewFeedsMeet(db, *which.filter, *threshold);
      if (!few) return std::unexpected(few.error());
      fromFeeds = *few;
    }
    if (fromFeeds) {
      byFilteredFeeds(listing, *which.filter, which.search, which.tld, which.status);
    } else {
      byFeedFilter(listing, *which.filter, which.tld, which.status);
    }
  } else if (which.withItems) {
    byFeedsWithItems(listing, which.tld, which.status, which.searchText);
  } else {
    byDomain(listing, which.tld, which.status, which.searchText);
  }
  listing.statement += " LIMIT " + listing.sql.bind(limit);
  listing.statement += " OFFSET " + listing.sql.bind(offset);
  return storage::queryRows(db, listing.statement, listing.sql.params());
}

common::Result<storage::Rows> FeedRowsOfHosts(storage::DB& db, const std::vector<std::string>& hosts,
                                              const FeedFilter* filter) {
  storage::SqlConditions sql;
  sql.add("f.source_host = ANY(" + sql.bind(storage::textArray(hosts)) + "::text[])");
  if (filter) filter->addConditions(sql, UntypedFeeds::Pass);
  return storage::queryRows(db,
                            "SELECT f.url, f.title, f.type, f.status, f.publish_status, f.language, "
                            "(SELECT COUNT(*) FROM items i WHERE i.feed_url = f.url), f.source_host FROM feeds f" +
                                sql.where() + " ORDER BY f.source_host, f.url",
                            sql.params());
}

namespace {

// The hosts per TLD whose feeds meet the filter, from the kept counts per TLD and set of kinds
// of feed: the kinds that meet it are picked from the few of feed_kinds, the counts of sets
// holding one of them summed. The hosts still queued for the fold are taken out of their old
// sets' counts and counted as their feeds are now. All in one snapshot, so the counts are exact.
Statement hostsPerTLDOfFeedHostSets(const FeedFilter& filter, const std::string& tld) {
  storage::SqlConditions sql;
  const auto conditions = [&] {
    filter.addConditions(sql, UntypedFeeds::LeftOut);
    return sql.takeConditions();
  };
  std::string underTLD;
  std::string dirtyUnderTLD;
  if (!tld.empty()) {
    const std::string t = sql.bind(tld);
    underTLD = " AND c.tld = " + t;
    dirtyUnderTLD = " WHERE tld = " + t;
  }
  std::string statement =
      "WITH meeting AS MATERIALIZED (SELECT COALESCE(array_agg(f.id), '{}') AS ids FROM feed_kinds f WHERE " +
      conditions() + "), dirty AS MATERIALIZED (SELECT DISTINCT tld, source_host FROM feed_host_dirty" + dirtyUnderTLD +
      ") SELECT tld, SUM(n)::bigint, FALSE FROM (SELECT c.tld, c.n FROM feed_host_counts c "
      "WHERE c.kinds && (SELECT ids FROM meeting)" + underTLD + " UNION ALL ";
  statement += "SELECT s.tld, -1 FROM dirty d JOIN feed_host_sets s ON s.tld = d.tld AND s.source_host = d.source_host "
               "WHERE s.kinds && (SELECT ids FROM meeting) UNION ALL ";
  statement += "SELECT d.tld, 1 FROM dirty d WHERE EXISTS (SELECT 1 FROM feed_hosts f WHERE f.tld = d.tld AND "
               "f.source_host = d.source_host AND " + conditions() + ")) hosts GROUP BY tld HAVING SUM(n) > 0 ORDER BY tld";
  return {std::move(statement), sql.params()};
}

}  // namespace

Statement HostsPerFeedTLD(const FeedFilter& filter, const SearchFilter& search) {
  if (search.Pattern.empty()) return hostsPerTLDOfFeedHostSets(filter, search.TLD);
  // The search's few feeds, read from feeds.
  FromSearch found(search);
  storage::SqlConditions& sql = found.sql;
  sql.add("f.tld IS NOT NULL");
  filter.addConditions(sql, UntypedFeeds::LeftOut);
  sql.add(kFoundFeed);
  return {found.set.with + "SELECT f.tld, COUNT(DISTINCT f.source_host), " + kCapped + " FROM feeds f" + sql.where() +
              " GROUP BY f.tld ORDER BY f.tld",
          sql.params()};
}

Statement buildTLDSearchQuery(const SearchQuery& q) {
  const std::string& type = q.Type;
  const bool known = type == SearchURL || type == SearchTitle || type == SearchDescription || type == SearchItem ||
                     type == SearchDomain;
  SearchFilter search;
  search.Type = known ? type : SearchAll;
  search.Pattern = q.Pattern;
  const FromSearch found(search);
  std::string hosts;
  if (search.Type == SearchDomain || search.Type == SearchAll)
    hosts = "SELECT tld::text AS tld, host || '.' || tld::text AS full_host FROM found_domains";
  if (search.Type != SearchDomain) {
    if (!hosts.empty()) hosts += " UNION ALL ";
    hosts += std::string("SELECT f.tld, f.source_host AS full_host FROM feeds f WHERE f.tld IS NOT NULL AND ") + kFoundFeed;
  }
  return {found.set.with + "SELECT tld, COUNT(DISTINCT full_host), " + kCapped + " FROM (" + hosts +
              ") hosts GROUP BY tld ORDER BY tld",
          found.sql.params()};
}

}  // namespace feeds
