#include "feeds/search_conditions.h"

namespace feeds {

namespace {

// Whether feed f matches by its own texts or an item title, the source host aside. Beside the
// other patterns the item titles are tested per feed: a set of a common word's items would be
// too large to hash and be read again for every feed.
std::string feedContentMatches(std::string_view p) {
  return like("f.url", p) + " OR " + like("f.title", p) + " OR " + like("f.description", p) + " OR " +
         itemTitleExists(p);
}

// The same per domain, beside the domain's own host pattern.
std::string domainFeedExists(const std::string& feedCondition) {
  return "EXISTS (SELECT 1 FROM feeds f WHERE f.source_host = d.host || '.' || d.tld::text AND (" + feedCondition +
         "))";
}

// The condition on feed f for a search type other than "domain" and "all".
std::string feedFieldMatches(const std::string& type, std::string_view p) {
  if (type == SearchURL) return like("f.url", p);
  if (type == SearchTitle) return like("f.title", p);
  if (type == SearchDescription) return like("f.description", p);
  return itemTitleMatches(p);  // "item"
}

// The domain (host, TLD) of a matching feed: its source host split at the last dot (a TLD
// label has none), as one set, so the domains are looked up by key instead of each testing
// its feeds.
std::string domainHasFeed(const std::string& feedCondition) {
  return "(d.host, d.tld::text) IN (SELECT regexp_replace(f.source_host, '\\.[^.]*$', ''), "
         "substring(f.source_host from '[^.]*$') FROM feeds f WHERE strpos(f.source_host, '.') > 0 AND (" +
         feedCondition + "))";
}

}  // namespace

std::string like(std::string_view column, std::string_view param) {
  std::string s = "lower(";
  s += column;
  s += ") LIKE ";
  s += param;
  return s;
}

std::string itemTitleMatches(std::string_view p) {
  // The matching items' feeds as one set, from the trigram index on item titles, joined to
  // the feeds by key; a correlated EXISTS would read the items of every feed in turn.
  return "f.url IN (SELECT i.feed_url FROM items i WHERE " + like("i.title", p) + ")";
}

std::string itemTitleExists(std::string_view p) {
  return "EXISTS (SELECT 1 FROM items i WHERE i.feed_url = f.url AND " + like("i.title", p) + ")";
}

SearchConditions searchConditions(const SearchFilter& s) {
  SearchConditions out;
  bool host = s.Type == SearchDomain || s.Type == SearchAll;
  bool byTLD = host && !s.TLD.empty();
  std::string p = byTLD ? "$2" : "$1";
  if (byTLD) out.args.push_back(s.TLD);
  out.args.push_back(likePattern(s.Pattern));
  if (s.Type == SearchDomain) {
    out.domains = like("d.host", p);
    out.feeds = like("f.source_host", p);
  } else if (s.Type == SearchAll) {
    out.domains = like("d.host", p) + " OR " + domainFeedExists(feedContentMatches(p));
    out.feeds = like("f.source_host", p) + " OR " + feedContentMatches(p);
  } else {
    out.feeds = feedFieldMatches(s.Type, p);
    out.domains = domainHasFeed(out.feeds);
  }
  if (byTLD) {
    out.domains = "d.tld = $1 AND (" + out.domains + ")";
    out.feeds = "f.tld = $1 AND (" + out.feeds + ")";
  }
  return out;
}

SearchConditions tldConditions(const std::string& tld, const std::string& search) {
  SearchConditions filter{"d.tld = $1", "f.tld = $1", {tld}};
  if (!search.empty()) {
    filter.domains += " AND " + like("d.host", "$2");
    filter.feeds += " AND " + like("f.source_host", "$2");
    filter.args.push_back(likePattern(search));
  }
  return filter;
}

bool searchMatchesItems(const SearchFilter& s) { return s.Type == SearchItem || s.Type == SearchAll; }

}  // namespace feeds
