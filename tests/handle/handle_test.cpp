#include "handle/handle.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/settings.h"

namespace handle {
namespace {

struct TextCase {
  std::string input;
  std::string want;
};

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
      // Hosts outside the short suffix lists lose their public suffix: every site keeps its name.
      {"https://blog.example.info/", "example"},
      {"https://climate193.blog/feed.xml", "climate193"},
      {"https://river14.blog/feed.xml", "river14"},
      {"https://www.maplenews.ca/feed", "maplenews"},
      {"https://startup.co/rss", "startup"},
      {"https://shop.example.xyz/atom.xml", "example"},
      {"https://daily.example.com.au/politics/rss", "example-politics"},
      {"https://example.us/feed", "example"},
      {"https://example.news/feed", "example"},
      {"https://somebody.github.io/feed.xml", "github"},  // the short list covers .io
      {"https://somebody.netlify.app/feed.xml", "somebody"},
      {"https://example.co.za/feed", "example"},
      {"https://blog/feed", "blog"},  // a suffix on its own keeps its label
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
      // The PDS gives out no first label under three characters.
      {"https://x.com/", "x-news"},
      {"https://www.ab.org/feed", "ab-news"},
      {"https://a.co.uk/rss.xml", "a-news"},
      {"https://ab.com/tech", "ab-tech"},
      {"https://abc.com/", "abc"},
  };
  const std::string suffix = "." + common::Settings::Get().serviceDomain;
  for (const auto& c : cases) EXPECT_EQ(DeriveHandleFromFeed(c.input), c.want + suffix) << c.input;
}

TEST(DeriveHandleVariant, GivesDistinctHandlesWithinTheLabelLimit) {
  const std::string suffix = "." + common::Settings::Get().serviceDomain;
  // The derived handle first, then the site's name with the host label in front of it.
  EXPECT_EQ(DeriveHandleVariant("climate.example.com/feed", 0), "example" + suffix);
  EXPECT_EQ(DeriveHandleVariant("climate.example.com/feed", 1), "example-climate" + suffix);
  EXPECT_EQ(DeriveHandleVariant("www.example.com/feed", 1), "");  // no label in front
  EXPECT_EQ(DeriveHandleVariant("longsitenameabc.example.com/feed", 1), "example-longsitena" + suffix);
  EXPECT_EQ(DeriveHandleVariant("exa mple.com/feed", 0), "");

  // Hashed variants: distinct per URL and per salt, stable, the same with or without scheme,
  // and never longer than 18 bytes before the service domain.
  std::set<std::string> seen;
  for (std::string url : {"example.com/feed", "example.com/rss.xml", "abcdefghijklmnopqrstuvwx.com/feed"}) {
    for (int variant = 2; variant < 5; ++variant) {
      const std::string handle = DeriveHandleVariant(url, variant);
      ASSERT_TRUE(handle.ends_with(suffix)) << handle;
      const std::string label = handle.substr(0, handle.size() - suffix.size());
      EXPECT_LE(label.size(), 18u) << label;
      EXPECT_EQ(label.find("--"), std::string::npos) << label;
      EXPECT_TRUE(seen.insert(label).second) << label;
      EXPECT_EQ(handle, DeriveHandleVariant("https://" + url, variant));
    }
  }
  EXPECT_EQ(DeriveHandleVariant("example.com/feed", 2).substr(0, 8), "example-");
  EXPECT_EQ(DeriveHandleVariant("x.com/feed", 2).substr(0, 7), "x-news-");  // short names extended first
}

TEST(DeriveHandleFromFeed, TreatsAURLWithoutSchemeAsHttps) {
  for (std::string url : {"feeds.examplegazette.com/rss/politics", "example.com:8080/tech/rss", "www.example.org"})
    EXPECT_EQ(DeriveHandleFromFeed(url), DeriveHandleFromFeed("https://" + url)) << url;
  EXPECT_EQ(DeriveHandleFromFeed("example.com:8080/tech/rss"), "example-tech." + common::Settings::Get().serviceDomain);
}

TEST(DeriveHandleFromFeed, IsEmptyOnlyForUnparseableURLs) {
  for (std::string url : {"https://exa mple.com/rss", "https://example.com:port/", "https://example.com/%zz"})
    EXPECT_EQ(DeriveHandleFromFeed(url), "") << url;
}

}  // namespace
}  // namespace handle
