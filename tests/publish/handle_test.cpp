/*
 * Checks how a feed URL becomes the handle of its account: a path segment is reduced to one plain
 * word, and the site's name and such a word form the first label in front of the service domain.
 * The tables pair an input with its expected result, so a changed rule shows up as the URLs it
 * affects.
 */
#include "publish/handle/handle.h"

#include <gtest/gtest.h>

#include <string>

#include "common/settings.h"

namespace publish {
namespace {

struct TextCase {
  std::string input;
  std::string want;
};

// In "a.b.c" the last extension goes first and the remaining dot is dropped, giving "ab". A
// segment of nothing but separators ends up empty.
TEST(CleanHandleSegment, MakesOneWordOfAPathSegment) {
  const TextCase cases[] = {
      {"Feed_Archive", "archive"},
      {"xml", "xml"},
      {"rss", "rss"},
      {"Business.xml", "business"},
      {".hidden", "hidden"},
      {"a.b.c", "ab"},
      {"techrss", "tech"},
      {"rsstech", "tech"},
      {"feedrss", "feed"},     // only one affix goes
      {"atomfeed", "atom"},    // "rss" is tried first and does not apply
      {"xmlfeed.xml", "xml"},  // the extension is cut before the affix
      {"My  World--News", "my-world-news"},
      {"__x__", "x"},
      {"Caf\xc3\xa9", "caf"},
      {"2024", "2024"},
      {"-", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanHandleSegment(c.input), c.want) << c.input;
}

// The label holds at most 18 characters. "examplegazette-politics" has 23, so the topic is
// shortened to "pol" and exactly 18 remain; where that does not help, the topic is left out. A
// site cut right after a dash loses the dash too, hence the 17 characters of "abcdefghijklmnopq".
TEST(DeriveHandleFromFeed, BuildsTheFirstLabelFromSiteAndTopic) {
  const TextCase cases[] = {
      {"https://feeds.examplebroadcast.co.uk/news/technology/rss.xml", "examplebroadcast"},
      {"https://rss.examplepaper.com/services/xml/rss/nyt/Business.xml", "examplepaper-biz"},
      {"https://feeds.examplegazette.com/rss/politics", "examplegazette-pol"},
      {"https://www.exampletimes.com/uk/rss", "exampletimes-uk"},
      {"https://www.example.org/news/feed", "example"},
      {"https://feeds.bbci.co.uk", "bbc"},
      {"http://feeds.bbci.co.uk/", "bbc"},
      {"https://abcdefghijklmnopqrstuvwx.com/", "abcdefghijklmnopqr"},
      {"https://abcdefghijklmnopq-stuvwxyz.com/", "abcdefghijklmnopq"},
      {"https://blog.example.info/", "info"},
      {"https://example.com/blog/feed.xml", "example-blog"},
      {"https://example.com/news/world", "example-world"},
      {"https://Example.COM/Tech/Feed/?format=politics#sport", "example-tech"},
      {"https://example.com:8443/podcasts.rss", "example-podcasts"},
      {"https://example.com/politics", "example-politics"},          // short enough: not abbreviated
      {"https://examplegazette.com/weather-today", "examplegazette"},  // too long and no abbreviation
      {"https://examplegazette.com/science-and-environment", "examplegazette"},
      {"https://ex.com/science-and-environment", "ex-sci-env"},
      {"https://example.com/my%20blog/", "example-my-blog"},
      {"https://xn--bcher-kva.de/", "xn-bcher-kva"},
      {"https://www.news.com/", "news"},
      {"https://localhost/feed", "localhost"},
  };
  const std::string suffix = "." + common::Settings::Get().serviceDomain;
  for (const auto& c : cases) EXPECT_EQ(DeriveHandleFromFeed(c.input), c.want + suffix) << c.input;
}

TEST(DeriveHandleFromFeed, TreatsAURLWithoutSchemeAsHttps) {
  for (std::string url : {"feeds.examplegazette.com/rss/politics", "example.com:8080/tech/rss", "www.example.org"})
    EXPECT_EQ(DeriveHandleFromFeed(url), DeriveHandleFromFeed("https://" + url)) << url;
  // The loop compares two results and would also pass if both were empty, so one of them is pinned
  // to its value.
  EXPECT_EQ(DeriveHandleFromFeed("example.com:8080/tech/rss"), "example-tech." + common::Settings::Get().serviceDomain);
}

// A space in the host, a port that is no number and a broken percent escape each give an empty
// text, without even the domain suffix.
TEST(DeriveHandleFromFeed, IsEmptyOnlyForUnparseableURLs) {
  for (std::string url : {"https://exa mple.com/rss", "https://example.com:port/", "https://example.com/%zz"})
    EXPECT_EQ(DeriveHandleFromFeed(url), "") << url;
}

}  // namespace
}  // namespace publish
