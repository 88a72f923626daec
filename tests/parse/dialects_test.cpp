#include <gtest/gtest.h>

#include <string>

#include "common/time.h"
#include "parse/parser.h"
#include "recognize/html.h"
#include "support/paths.h"

// Feeds as publishers write them: each fixture stands for one kind of document that a
// strict reading loses, read as the service reads a fetched body (type detection, then the
// parser of that type).
namespace feeds {
namespace {

struct Case {
  std::string file, contentType;
  std::string type;
  size_t items;
  std::string title, link, date;  // of the first item; date in RFC 3339, "" for none
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

class Dialects : public testing::TestWithParam<Case> {};

TEST_P(Dialects, ReadTypeItemsAndFirstItem) {
  const Case& c = GetParam();
  std::string body = support::ReadFile(support::SourceDir() / "tests/parse/fixtures" / c.file);
  ASSERT_FALSE(body.empty()) << c.file;
  Feed feed;
  feed.URL = "feeds.example/" + c.file;
  feed.Type = recognize::detectFeedType(body);
  EXPECT_EQ(feed.Type, c.type);
  auto items = parseFeedDocument(body, c.contentType, feed);
  ASSERT_TRUE(items.has_value()) << items.error().message;
  ASSERT_EQ(items->size(), c.items);
  EXPECT_EQ(feed.ItemCount, int(c.items));
  if (c.items == 0) return;
  const Item& first = items->front();
  EXPECT_EQ(first.Title, c.title);
  EXPECT_EQ(first.Link, c.link);
  EXPECT_EQ(first.PubDate.IsZero() ? "" : common::FormatRFC3339(first.PubDate), c.date);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Dialects,
    testing::Values(
        // Dialects.
        Case{"rss10.rdf", "", "rss", 2, "First of RDF", "https://one.example/a", "2024-03-05T10:00:00+01:00"},
        Case{"rss091-netscape.xml", "", "rss", 1, "Cr\u00e8me br\u00fbl\u00e9e", "https://cafe.example/creme", ""},
        Case{"atom03.xml", "", "atom", 1, "Atom 0.3 entry", "https://old.example/1", "2004-03-05T10:00:00Z"},
        Case{"atom-entry.xml", "", "atom", 1, "A lone entry", "https://lone.example/1", "2024-03-05T10:00:00Z"},
        Case{"atom-quoting-rss.xml", "", "atom", 1, "Writing RSS", "https://howto.example/rss", "2024-03-05T10:00:00Z"},
        Case{"prefixed-atom.xml", "", "atom", 1, "Prefixed entry", "https://prefix.example/1", "2024-03-05T10:00:00Z"},
        Case{"prefixed-rss.xml", "", "rss", 1, "Prefixed item", "https://prefix.example/r1", ""},
        Case{"items-outside-channel.xml", "", "rss", 1, "Outside the channel", "https://outside.example/1", ""},
        // Character sets: declared, from HTTP, by byte order mark, labels that are UTF-8 or ASCII.
        Case{"latin1.xml", "", "rss", 1, "R\u00e9sum\u00e9", "https://latin.example/r", "2024-03-05T10:00:00Z"},
        Case{"windows1252-http.xml", "application/rss+xml; charset=windows-1252", "rss", 1,
             "\u201cSmart\u201d quotes \u2013 dash", "https://cp.example/q", ""},
        Case{"windows1251.xml", "text/xml", "rss", 1, "\u041f\u0440\u0438\u0432\u0435\u0442", "https://ru.example/1", ""},
        Case{"euc-kr.xml", "", "rss", 1, "\uc548\ub155\ud558\uc138\uc694", "https://kr.example/1", ""},
        Case{"us-ascii.xml", "", "rss", 1, "Plain ASCII", "https://ascii.example/1", ""},
        Case{"utf8-label.xml", "", "rss", 1, "Label without dash", "https://label.example/1", ""},
        Case{"utf16-bom.xml", "", "rss", 1, "Wide \u00fc", "https://wide.example/1", ""},
        Case{"invalid-utf8.xml", "", "rss", 2, "Caf\ufffd bad byte", "https://bytes.example/1", ""},
        // Entities and small defects of markup.
        Case{"html-entities.xml", "", "rss", 1, "A\u00a0b \u2014 c \u2026 \u00e9", "https://ent.example/1", ""},
        Case{"internal-dtd.xml", "", "rss", 1, "Post on Declared Site", "https://dtd.example/1", ""},
        Case{"bare-ampersand.xml", "", "rss", 1, "Fish & chips", "https://amp.example/?a=1&b=2", ""},
        Case{"bad-integers.xml", "", "rss", 1, "Ep. 3 is out", "https://num.example/3", ""},
        Case{"mismatched-tags.xml", "", "rss", 2, "Unclosed markup", "https://mis.example/1", ""},
        Case{"truncated.xml", "", "rss", 1, "Complete item", "https://cut.example/1", ""},  // the cut item is dropped
        // Dates, links and text constructs.
        Case{"loose-dates.xml", "", "rss", 6, "One-digit day, zone name", "https://dates.example/1", "2012-08-08T09:26:37Z"},
        Case{"json-rfc1123.json", "application/feed+json", "json", 1, "RFC 1123 in JSON",
             "https://feeds.example/posts/1", "2024-03-05T10:00:00Z"},
        Case{"relative-links.xml", "", "rss", 3, "Relative to the base", "https://base.example/blog/posts/1.html", ""},
        Case{"relative-no-base.xml", "", "rss", 1, "Root-relative", "https://feeds.example/2024/post", ""},
        Case{"atom-xhtml.xml", "", "atom", 1, "Marked up", "https://xhtml.example/entries/1", "2024-03-05T10:00:00Z"}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string name = info.param.file;
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// What the table's first items do not show.
TEST(Dialects, LaterItemsAndFeedFields) {
  auto read = [](const std::string& file, Feed& feed) {
    std::string body = support::ReadFile(support::SourceDir() / "tests/parse/fixtures" / file);
    feed.URL = "feeds.example/" + file;
    feed.Type = recognize::detectFeedType(body);
    return parseFeedDocument(body, "", feed).value_or(std::vector<Item>());
  };
  Feed dates;
  std::vector<Item> dated = read("loose-dates.xml", dates);
  ASSERT_EQ(dated.size(), 6u);
  for (const Item& item : dated) EXPECT_FALSE(item.PubDate.IsZero()) << item.Title;

  Feed links;
  std::vector<Item> linked = read("relative-links.xml", links);
  ASSERT_EQ(linked.size(), 3u);
  EXPECT_EQ(linked[1].Link, "https://base.example/other/2.html");  // the item's own xml:base
  EXPECT_EQ(linked[2].Link, "https://base.example/blog/3");  // a permalink guid stands in for the link
  EXPECT_EQ(linked[2].GUID, " https://base.example/blog/3 ");  // the stored identity stays as written

  Feed xhtml;
  read("atom-xhtml.xml", xhtml);
  EXPECT_EQ(xhtml.Title, "The bold blog");

  Feed numbers;
  std::vector<Item> episode = read("bad-integers.xml", numbers);
  ASSERT_EQ(episode.size(), 1u);
  ASSERT_TRUE(episode[0].Enclosure.has_value());
  EXPECT_EQ(episode[0].Enclosure->Length, 0);  // the unreadable length stays empty
  EXPECT_EQ(numbers.Category, CategoryPodcast);  // the one media enclosure makes it one

  Feed lone;
  lone.Title = "stored title";
  read("atom-entry.xml", lone);
  EXPECT_EQ(lone.Title, "stored title");  // a lone entry has no feed title to replace it with

  Feed netscape;
  read("rss091-netscape.xml", netscape);
  EXPECT_EQ(netscape.Title, "Caf\u00e9 \u00a9 News");
}

// A feed declaring very many namespaces costs no more per element than one declaring few.
TEST(Dialects, ManyNamespacesOnTheRoot) {
  std::string body = "<rss version=\"2.0\"";
  for (int i = 0; i < 50000; ++i) body += " xmlns:n" + std::to_string(i) + "=\"urn:n:" + std::to_string(i) + "\"";
  body += "><channel><title>Many</title>";
  for (int i = 0; i < 2000; ++i) body += "<item><n1:x>1</n1:x><title>t</title><n49999:y>2</n49999:y></item>";
  body += "</channel></rss>";
  Feed feed;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(parseRSSMetadata(body, feed).size(), 2000u);
  // Linear lookups took seconds here; constant ones take milliseconds even under sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace feeds
