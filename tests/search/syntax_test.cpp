#include "search/search_syntax.h"

#include <gtest/gtest.h>

namespace {

TEST(SearchSyntax, PrefixChoosesTypeAndKeepsTheTypedCase) {
  struct Case {
    std::string query, type, pattern;
  };
  const Case cases[] = {
      {"", "all", ""},
      {"   ", "all", ""},
      {"D:Example.COM", "domain", "Example.COM"},
      {"d:", "domain", ""},
      {"  a: example.com  ", "all_explicit", "example.com"},
      {"f:/feed/", "url", "/feed/"},
      {"T:Daily News", "title", "Daily News"},
      {"s:weekly", "description", "weekly"},
      {"i:Launch", "item", "Launch"},
      {"x:thing", "all", "x:thing"},  // unknown prefix: the whole query
      {"d", "all", "d"},               // too short for a prefix
      {"solar power", "all", "solar power"},
      {"dd:x", "all", "dd:x"},
  };
  for (const auto& c : cases) {
    feeds::SearchQuery q = feeds::parseSearchPrefix(c.query);
    EXPECT_EQ(q.Type, c.type) << c.query;
    EXPECT_EQ(q.Pattern, c.pattern) << c.query;
  }
}

TEST(SearchSyntax, TermSplitsAtATldLikeLastLabel) {
  struct Case {
    std::string text, host, tld;
  };
  const Case cases[] = {
      {"example.com", "example", "com"},
      {"example.co.uk", "example.co", "uk"},
      {"  Example.COM ", "Example", "com"},
      {"site.c", "site.c", ""},
      {"release.12", "release.12", ""},
      {"example.c0m", "example.c0m", ""},
      {"news", "news", ""},
      {"trailing.", "trailing.", ""},
      {".com", "", "com"},
      {"a.abcdefghijklmnopqrstuvwx", "a", "abcdefghijklmnopqrstuvwx"},  // 24 letters
      {"a.abcdefghijklmnopqrstuvwxy", "a.abcdefghijklmnopqrstuvwxy", ""},  // 25
      {"john.smith", "john", "smith"},
      {"", "", ""},
      {"caf\xc3\xa9.fr", "caf\xc3\xa9", "fr"},
      {"x.\xc3\xa9t", "x.\xc3\xa9t", ""},  // not a-z
  };
  for (const auto& c : cases) {
    feeds::SearchTerm t = feeds::parseSearchTerm(c.text);
    EXPECT_EQ(t.Host, c.host) << c.text;
    EXPECT_EQ(t.TLD, c.tld) << c.text;
  }
}

TEST(SearchSyntax, InterpretationSplitsOnlyDomainAndAllSearches) {
  struct Case {
    std::string search, type, like, tld;
  };
  const Case cases[] = {
      {"D:Example.COM", "domain", "%example%", "com"},
      {"a:example.com", "all", "%example.com%", ""},
      {"example.com", "all", "%example%", "com"},
      {"f:example.com", "url", "%example.com%", ""},
      {"t:Blog.Post", "title", "%blog.post%", ""},
      {"i:v1.2", "item", "%v1.2%", ""},
      {"example.c0m", "all", "%example.c0m%", ""},
      {"d:", "domain", "%%", ""},
      {"50%_off", "all", "%50%_off%", ""},  // the term's own wildcards stay
      {"\xc3\x89" "COLE", "all", "%\xc3\xa9" "cole%", ""},  // lower case beyond ASCII
      {"it's'; DROP TABLE feeds; --", "all", "%it's'; drop table feeds; --%", ""},
  };
  for (const auto& c : cases) {
    feeds::SearchFilter f = feeds::interpretSearch(c.search);
    EXPECT_EQ(f.Type, c.type) << c.search;
    EXPECT_EQ(feeds::likePattern(f.Pattern), c.like) << c.search;
    EXPECT_EQ(f.TLD, c.tld) << c.search;
  }
}

TEST(SearchSyntax, TextQueryJoinsWordsWithAnd) {
  struct Case {
    std::string text, query;
  };
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"solar", "solar"},
      {"solar power", "solar & power"},
      {"  solar \t\n power  plant ", "solar & power & plant"},
      {"sol:* power", "sol:* & power"},  // parser operators keep their meaning
  };
  for (const auto& c : cases) EXPECT_EQ(feeds::ToSearchQuery(c.text), c.query) << c.text;
}

}  // namespace
