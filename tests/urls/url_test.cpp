/*
 * Pins down, with tables of input and expected output, how the URL helpers treat text: trimming of
 * scheme and www, splitting and joining of hosts, resolution of links against the page they stand
 * on, and the same-host rule for following links. The loops use EXPECT_EQ, so one failing row does
 * not hide the rest, and the message prints the row's input. The tests share no state and can run
 * in any order.
 */
#include "urls/url.h"

#include <gtest/gtest.h>

#include <string>

#include "urls/host.h"

namespace urls {
namespace {

struct TextCase {
  std::string input;
  std::string want;
};

TEST(NormalizeURL, RemovesOneSchemeAndOneWwwCaseSensitively) {
  const TextCase cases[] = {
      {"https://example.org/feed", "example.org/feed"},
      {"http://example.org/feed", "example.org/feed"},
      {"https://www.example.org/", "example.org/"},
      {"http://www.www.example.org", "www.example.org"},
      {"HTTPS://Example.org/Feed", "HTTPS://Example.org/Feed"},
      {"https://WWW.example.org/", "WWW.example.org/"},
      {"https://http://example.org", "http://example.org"},
      {"www.example.org/a", "example.org/a"},
      {"ftp://www.example.org", "ftp://www.example.org"},
      {"https://example.org/Path/?Q=1#Frag", "example.org/Path/?Q=1#Frag"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeURL(c.input), c.want) << c.input;
}

TEST(NormalizeHost, RemovesOneLeadingWww) {
  const TextCase cases[] = {
      {"www.example.com", "example.com"}, {"www.www.example.com", "www.example.com"},
      {"WWW.example.com", "WWW.example.com"}, {"wwwexample.com", "wwwexample.com"},
      {"news.www.example.com", "news.www.example.com"}, {"www.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeHost(c.input), c.want) << c.input;
}

// Empty pieces keep their place, so reversing twice gives the first text back: .com becomes com.,
// and com. becomes .com.
TEST(ReverseHost, ReversesPiecesKeepingEmptyOnes) {
  const TextCase cases[] = {
      {"com.example.www", "www.example.com"}, {"com", "com"}, {"uk.co.example", "example.co.uk"},
      {"a..b", "b..a"}, {".com", "com."}, {"com.", ".com"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reverseHost(c.input), c.want) << c.input;
}

// A host without a dot counts as its own TLD, whereas a trailing dot gives an empty one.
TEST(GetTLD, TakesThePieceAfterTheLastDot) {
  const TextCase cases[] = {
      {"example.com", "com"}, {"news.example.co.uk", "uk"}, {"localhost", "localhost"},
      {"", ""}, {"example.", ""}, {".com", "com"},
  };
  for (const auto& c : cases) EXPECT_EQ(getTLD(c.input), c.want) << c.input;
}

// A dot at position 0 does not count as a separator, so .com stays whole, yet ..com is cut at its
// second dot and leaves a single dot.
TEST(StripTLD, TakesTheTextBeforeTheLastDotUnlessItLeads) {
  const TextCase cases[] = {
      {"news.example.co.uk", "news.example.co"}, {"example.com", "example"}, {"localhost", "localhost"},
      {".com", ".com"}, {"..com", "."}, {"example.", "example"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTLD(c.input), c.want) << c.input;
}

TEST(FullHost, JoinsWithADotUnlessTheTLDIsEmpty) {
  EXPECT_EQ(fullHost("news.example.co", "uk"), "news.example.co.uk");
  EXPECT_EQ(fullHost("localhost", ""), "localhost");
  EXPECT_EQ(fullHost("", "com"), ".com");
  // Splitting and joining undo each other when the host has an inner dot. A dotless host is left
  // out because both halves would be the whole host, and localhost would come back as
  // localhost.localhost.
  for (std::string host : {"news.example.co.uk", "example.com", "a.b.c.d"})
    EXPECT_EQ(fullHost(stripTLD(host), getTLD(host)), host);
}

struct ResolveCase {
  std::string href;
  std::string base;
  std::string want;
};

// The base loses its last path segment before the reference is added: from /blog/post.html,
// feed.xml lands in /blog/ and ../feed.xml at the root, where surplus .. steps stop. A lone ?
// replaces the query with an empty one. An empty href or a bare # returns the base with its own
// fragment, but feed.xml# just loses its #. Schemes are lower-cased while hosts keep their case.
TEST(MakeAbsoluteURL, ResolvesReferencesAgainstTheBase) {
  const std::string page = "http://example.com/blog/post.html?x=1#top";
  const ResolveCase cases[] = {
      {"feed.xml", page, "http://example.com/blog/feed.xml"},
      {"../feed.xml", page, "http://example.com/feed.xml"},
      {"../../../feed.xml", page, "http://example.com/feed.xml"},
      {"./a/./b/../c", page, "http://example.com/blog/a/c"},
      {"..", page, "http://example.com/"},
      {"/rss", page, "http://example.com/rss"},
      {"?page=2", page, "http://example.com/blog/post.html?page=2"},
      {"?", page, "http://example.com/blog/post.html?"},
      {"#comments", page, "http://example.com/blog/post.html?x=1#comments"},
      {"", page, page},
      {"#", page, page},
      {"feed.xml#", page, "http://example.com/blog/feed.xml"},
      {"//cdn.example.net/f.xml", page, "http://cdn.example.net/f.xml"},
      {"//cdn.example.net/f.xml", "https://example.com/", "https://cdn.example.net/f.xml"},
      {"https://other.org/a/../feed", page, "https://other.org/feed"},
      {"HTTPS://Other.org/Feed", page, "https://Other.org/Feed"},
      {"https://other.org", page, "https://other.org"},
      {"mailto:editor@example.com", page, "mailto:editor@example.com"},
      {"http://[::1]:8080/x", page, "http://[::1]:8080/x"},
      {"/x", "http://[2001:db8::1]/", "http://[2001:db8::1]/x"},
      {"http://example.com:8080/x", page, "http://example.com:8080/x"},
      {"/a%20b", page, "http://example.com/a%20b"},
      {"feed", "HTTP://Example.com/dir/", "http://Example.com/dir/feed"},
      {"feed", "http://example.com", "http://example.com/feed"},
  };
  for (const auto& c : cases) EXPECT_EQ(makeAbsoluteURL(c.href, c.base), c.want) << c.href << " on " << c.base;
  // A default string_view has a null data pointer, so this covers an empty href with no characters
  // behind it.
  EXPECT_EQ(makeAbsoluteURL(std::string_view(), page), page);
}

// Links as real pages write them: what browsers and Go's net/url accept resolves, with the
// path and fragment escaped and the query kept as written.
TEST(MakeAbsoluteURL, TakesLenientBytesOutsideTheHost) {
  // Escaping works byte by byte, so the UTF-8 pair C3 A9 becomes %C3%A9. Spaces around an href are
  // not trimmed but become %20. The first # starts the fragment, so the second one in #x#y turns
  // into %23. The base's path is escaped too, even when href is empty.
  const ResolveCase cases[] = {
      {"/my feed.xml", "http://example.com/", "http://example.com/my%20feed.xml"},
      {"/my page.html", "http://a.com/x", "http://a.com/my%20page.html"},
      {" feed.xml ", "http://a.com/x/y", "http://a.com/x/%20feed.xml%20"},
      {"/caf\xC3\xA9/flux", "http://a.com/", "http://a.com/caf%C3%A9/flux"},
      {"http://a.com/\xE6\x96\xB0\xE9\x97\xBB", "http://b.org/", "http://a.com/%E6%96%B0%E9%97%BB"},
      {"/{a}|b^c`d\\e\"f<g>", "http://a.com/", "http://a.com/%7Ba%7D%7Cb%5Ec%60d%5Ce%22f%3Cg%3E"},
      {"/a[1]", "http://a.com/", "http://a.com/a%5B1%5D"},
      {"/search?q=a|b", "http://a.com/", "http://a.com/search?q=a|b"},
      {"?q=caf\xC3\xA9 au lait&r=100%", "http://a.com/p", "http://a.com/p?q=caf\xC3\xA9 au lait&r=100%"},
      {"#part two", "http://a.com/p?q=a b", "http://a.com/p?q=a b#part%20two"},
      {"#x#y", "http://a.com/p", "http://a.com/p#x%23y"},
      {"next", "http://a.com/my dir/page?q=a|b", "http://a.com/my%20dir/next"},
      {"", "http://a.com/a b?q=a|b", "http://a.com/a%20b?q=a|b"},
  };
  for (const auto& c : cases) EXPECT_EQ(makeAbsoluteURL(c.href, c.base), c.want) << c.href << " on " << c.base;
}

TEST(MakeAbsoluteURL, ReturnsHrefUnchangedWhenResolutionIsImpossible) {
  const ResolveCase cases[] = {
      {"%zz", "http://example.com/", "%zz"},
      {"/a#%zz", "http://example.com/", "/a#%zz"},
      {"/a\nb", "http://example.com/", "/a\nb"},
      {"/a?b\tc", "http://example.com/", "/a?b\tc"},
      {"http://a|b.com/", "http://example.com/", "http://a|b.com/"},
      {"a b:c", "http://example.com/", "a b:c"},
      {"http://exa mple.com/", "http://example.com/", "http://exa mple.com/"},
      {"feed.xml", "http://exa mple.com/", "feed.xml"},
      {"feed.xml", "/blog/post", "feed.xml"},
      {"http://other.org/a/../b", "not a url", "http://other.org/a/../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(makeAbsoluteURL(c.href, c.base), c.want) << c.href << " on " << c.base;
}

struct CrawlCase {
  std::string link;
  std::string base;
  bool want;
};

// Host and port are compared as written, without lower-casing, www removal or default ports, so
// :80 differs from no port. Scheme and user name play no part. A relative link is refused, so it
// has to be resolved first. Two identical texts still give false when their host cannot be parsed,
// as with exa mple.com.
TEST(ShouldCrawl, FollowsOnlyLinksToTheSameHostAndPort) {
  const CrawlCase cases[] = {
      {"http://example.com/a", "http://example.com/b", true},
      {"https://example.com/a", "http://example.com/", true},
      {"http://user@example.com/a", "http://example.com/", true},
      {"http://example.com:8080/a", "http://example.com:8080/", true},
      {"http://example.com:8080/a", "http://example.com/", false},
      {"http://example.com:80/a", "http://example.com/", false},
      {"http://Example.com/a", "http://example.com/", false},
      {"http://www.example.com/a", "http://example.com/", false},
      {"http://example.com.evil.org/", "http://example.com/", false},
      {"mailto:editor@example.com", "http://example.com/", false},
      {"/relative", "http://example.com/", false},
      {"http://example.com/a b", "http://example.com/", true},
      {"http://example.com/a", "http://example.com/a b", true},
      {"http://example.com/caf\xC3\xA9?q=a|b", "http://example.com/", true},
      {"http://exa mple.com/", "http://exa mple.com/", false},
      {"http://[::1]:80/a", "http://[::1]:80/", true},
      {"http://[::1]:80/a", "http://[::1]:81/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldCrawl(c.link, c.base), c.want) << c.link << " from " << c.base;
}

}  // namespace
}  // namespace urls
