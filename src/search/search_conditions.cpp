#include "search/search_conditions.h"

#include <utility>

#include "storage/sql_builder.h"

namespace feeds {

namespace {

// One pattern's matches, at most `cap` of them, as a named set of rows: found feeds, the feed
// URLs of items, or domain keys.
struct Part {
  std::string name;
  std::string select;  // without LIMIT
};

// The search's patterns on feeds, on items (their feed URLs) and on domains, by its kind.
struct Parts {
  std::vector<Part> feeds;
  std::vector<Part> items;
  std::vector<Part> domains;
  bool domainsOfFeeds = false;  // a domain is found when one of its feeds is
};

// The columns of a found feed.
constexpr char kFoundFeedColumns[] = "f.url, f.source_host, f.status, f.type, f.item_count";

// Feeds whose column matches, under the TLD when one is given.
Part feedPart(std::string name, std::string_view column, const std::string& p, const std::string& tld) {
  std::string select = std::string("SELECT ") + kFoundFeedColumns + " FROM feeds f WHERE " + like(column, p);
  if (!tld.empty()) select += " AND f.tld = " + tld;
  return {std::move(name), std::move(select)};
}

// The feed URLs of items whose titles match, of feeds under the TLD when one is given.
Part itemPart(const std::string& p, const std::string& tld) {
  std::string select = "SELECT i.feed_url AS url FROM items i";
  if (!tld.empty()) select += " JOIN feeds f ON f.url = i.feed_url AND f.tld = " + tld;
  select += " WHERE " + like("i.title", p);
  return {"feeds_by_item", std::move(select)};
}

Parts partsOf(const SearchFilter& s, const std::string& p, const std::string& tld) {
  Parts parts;
  const std::string& type = s.Type;
  if (type == SearchDomain || type == SearchAll) {
    std::string select = "SELECT d.host, d.tld FROM domains d WHERE " + like("d.host", p);
    if (!tld.empty()) select += " AND d.tld = " + tld + "::tld_enum";
    parts.domains.push_back({"domains_by_host", std::move(select)});
    parts.feeds.push_back(feedPart("feeds_by_host", "f.source_host", p, tld));
  }
  if (type == SearchURL || type == SearchAll) parts.feeds.push_back(feedPart("feeds_by_url", "f.url", p, tld));
  if (type == SearchTitle || type == SearchAll) parts.feeds.push_back(feedPart("feeds_by_title", "f.title", p, tld));
  if (type == SearchDescription || type == SearchAll)
    parts.feeds.push_back(feedPart("feeds_by_description", "f.description", p, tld));
  if (type == SearchItem || type == SearchAll) parts.items.push_back(itemPart(p, tld));
  parts.domainsOfFeeds = type != SearchDomain;
  return parts;
}

std::string unionOf(const std::vector<Part>& parts, const std::string& columns) {
  std::string out;
  for (const Part& part : parts) out += (out.empty() ? "SELECT " : " UNION ALL SELECT ") + columns + " FROM " + part.name;
  return out;
}

}  // namespace

std::string like(std::string_view column, std::string_view param) {
  std::string s = "lower(";
  s += column;
  s += ") LIKE ";
  s += param;
  return s;
}

std::string domainKeyOf(std::string_view column) {
  return "regexp_replace(" + std::string(column) + ", '\\.[^.]*$', ''), " + domainTLDOf(column);
}

std::string domainTLDOf(std::string_view column) { return "substring(" + std::string(column) + " from '[^.]*$')"; }

SearchSet searchSet(const SearchFilter& s, int64_t cap) {
  storage::SqlConditions bound;
  const bool byTLD = (s.Type == SearchDomain || s.Type == SearchAll) && !s.TLD.empty();
  // Typed where it is bound: the feeds compare it as text, the domains as the TLD enum.
  const std::string tld = byTLD ? bound.bind(s.TLD) + "::text" : "";
  const std::string p = bound.bind(likePattern(s.Pattern));
  const std::string limit = bound.bind(cap);
  const Parts parts = partsOf(s, p, tld);

  std::string with = "WITH ";
  std::string capped;
  for (const std::vector<Part>* list : {&parts.feeds, &parts.items, &parts.domains}) {
    for (const Part& part : *list) {
      with += part.name + " AS MATERIALIZED (" + part.select + " LIMIT " + limit + "), ";
      capped += (capped.empty() ? "" : " OR ") + ("(SELECT COUNT(*) FROM " + part.name + ") >= " + limit);
    }
  }
  // The feeds of the matching items read by key: as an array the planner takes them for few,
  // and reads them from the primary key even where a hash of the whole table would look cheaper.
  std::string found = unionOf(parts.feeds, "*");
  if (!parts.items.empty()) {
    if (!found.empty()) found += " UNION ALL ";
    found += std::string("SELECT ") + kFoundFeedColumns + " FROM feeds f WHERE f.url = ANY(ARRAY(" +
             unionOf(parts.items, "url") + "))";
  }
  with += "found_feeds AS MATERIALIZED (SELECT DISTINCT * FROM (" + found + ") found), ";
  // The domain of a found feed, by its source host.
  std::string domainKeys = unionOf(parts.domains, "host, tld::text");
  if (parts.domainsOfFeeds) {
    if (!domainKeys.empty()) domainKeys += " UNION ALL ";
    domainKeys += "SELECT " + domainKeyOf("source_host") + " FROM found_feeds WHERE strpos(source_host, '.') > 0";
  }
  with += "found_domains AS MATERIALIZED (SELECT d.host, d.tld, d.status, d.last_error, d.feeds_found FROM domains d "
          "WHERE (d.host, d.tld::text) IN (" + domainKeys + ")" + (byTLD ? " AND d.tld = " + tld + "::tld_enum" : "") + "), ";
  with += "search_capped AS (SELECT " + capped + " AS capped) ";
  std::string itemsCapped = "FALSE";
  if (!parts.items.empty()) itemsCapped = "(SELECT COUNT(*) FROM " + parts.items.front().name + ") >= " + limit;
  return {std::move(with), bound.params(), std::move(itemsCapped)};
}

bool searchMatchesItems(const SearchFilter& s) { return s.Type == SearchItem || s.Type == SearchAll; }
bool searchMatchesDomains(const SearchFilter& s) { return s.Type == SearchDomain || s.Type == SearchAll; }

}  // namespace feeds
