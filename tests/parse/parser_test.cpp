/*
 * Pins what the RSS, Atom and JSON Feed parsers write into a Feed and return as items. Apart from
 * the iTunes item test, each test starts from storedFeed(), whose fields hold recognizable old
 * values, parses an inline document and checks which fields were replaced and which survived. The
 * parsers return a plain list, so an empty result alone does not tell a failure from a feed
 * without items; the state of the Feed does. The podcast tests generate their channels and ask
 * both the RSS parser and isPodcast.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

#include "common/time.h"
#include "parse/parser.h"

namespace feeds {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// An expected date with another offset is written here converted: 08:00 at -01:00 becomes hour 9.
// Where the offset itself must survive, the tests compare the FormatRFC3339 text instead.
common::Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return common::Time::FromCivil(y, mo, d, h, mi, s, 0, 0);
}

// A re-checked feed: every field the parsers may leave alone holds a stored value.
Feed storedFeed() {
  Feed f;
  // Copied by the parsers into the FeedURL of the items, as MapsChannelAndItems checks.
  f.URL = "news.example/feed";
  f.Type = "rss";
  // The podcast cases rely on this start value: a channel that is no podcast must leave it as it
  // is.
  f.Category = CategoryMain;
  f.Title = "stored title";
  f.Description = "stored description";
  f.Language = "stored";
  f.SiteURL = "stored.example";
  // The three stored dates differ from one another, so a parser that mixed them up would be
  // noticed.
  f.LastBuildDate = utc(2000, 1, 1, 0, 0, 0);
  // A count that no document here has, so a parser that forgot to set it would show.
  f.ItemCount = 99;
  f.OldestItemDate = utc(2000, 1, 2, 0, 0, 0);
  f.NewestItemDate = utc(2000, 1, 3, 0, 0, 0);
  f.ETag = "\"etag\"";
  f.NoUpdate = 3;
  f.PublishStatus = PublishHold;
  return f;
}

// Compares the fields that the parsers may write, not URL, Type, ETag or the publishing state. A
// field that a parser newly sets belongs here too, or the failure tests would miss a partial
// write.
void expectSameFeed(const Feed& a, const Feed& b) {
  EXPECT_EQ(a.Title, b.Title);
  EXPECT_EQ(a.Description, b.Description);
  EXPECT_EQ(a.Language, b.Language);
  EXPECT_EQ(a.SiteURL, b.SiteURL);
  EXPECT_EQ(a.Category, b.Category);
  EXPECT_EQ(a.ItemCount, b.ItemCount);
  EXPECT_EQ(a.LastBuildDate, b.LastBuildDate);
  EXPECT_EQ(a.OldestItemDate, b.OldestItemDate);
  EXPECT_EQ(a.NewestItemDate, b.NewestItemDate);
}

// The expected values below depend on details of this text. The atom:link stands before the plain
// link, because the last link element decides the site URL. One audio enclosure among three items
// is too few for a podcast. The item titled "Undated" does have a date, wrapped in line breaks.
// The XML declaration must remain the very first characters of the string.
constexpr char kWordPress[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/" xmlns:dc="http://purl.org/dc/elements/1.1/"
     xmlns:atom="http://www.w3.org/2005/Atom" xmlns:sy="http://purl.org/rss/1.0/modules/syndication/"
     xmlns:media="http://search.yahoo.com/mrss/">
<channel>
  <title>Example News</title>
  <atom:link href="https://www.news.example/feed/" rel="self" type="application/rss+xml" />
  <link>https://www.news.example</link>
  <description>All the news</description>
  <lastBuildDate>Wed, 06 Mar 2024 08:30:00 +0100</lastBuildDate>
  <language>en-US</language>
  <sy:updatePeriod>hourly</sy:updatePeriod>
  <sy:updateFrequency>1</sy:updateFrequency>
  <item>
    <title>Second post</title>
    <link>https://www.news.example/2024/03/second/</link>
    <dc:creator><![CDATA[Ann Writer]]></dc:creator>
    <pubDate>Tue, 05 Mar 2024 10:00:00 +0000</pubDate>
    <category><![CDATA[Q&A]]></category>
    <category><![CDATA[News]]></category>
    <guid isPermaLink="false">https://www.news.example/?p=2</guid>
    <description><![CDATA[<p>Short <img src="https://cdn.news.example/a.jpg" /></p>]]></description>
    <content:encoded><![CDATA[<p>Long text</p><img src="https://cdn.news.example/b.jpg">]]></content:encoded>
    <media:content url="https://cdn.news.example/lead.jpg" medium="image" />
  </item>
  <item>
    <title>First post</title>
    <link>https://www.news.example/2024/03/first/</link>
    <author>ed@news.example (Ed)</author>
    <dc:creator>Not used</dc:creator>
    <pubDate>Mon, 4 Mar 2024 09:00:00 -0500</pubDate>
    <enclosure url="https://cdn.news.example/talk.mp3" length="12345" type="audio/mpeg" />
  </item>
  <item>
    <title>Undated</title>
    <pubDate>
      Mon, 04 Mar 2024 09:00:00 +0000
    </pubDate>
    <enclosure url="" type="audio/mpeg" length="1" />
  </item>
</channel>
</rss>
)";

TEST(RSSMetadata, MapsChannelAndItems) {
  Feed feed = storedFeed();
  // The parser reads the clock itself, so the discovery time can only be bounded by a reading
  // before and one after the call.
  common::Time before = common::Time::Now();
  std::vector<Item> items = parseRSSMetadata(kWordPress, feed);
  common::Time after = common::Time::Now();

  EXPECT_EQ(feed.Title, "Example News");
  EXPECT_EQ(feed.Description, "All the news");
  EXPECT_EQ(feed.Language, "en-US");
  EXPECT_EQ(feed.SiteURL, "news.example");
  EXPECT_EQ(feed.ItemCount, 3);
  EXPECT_EQ(common::FormatRFC3339(feed.LastBuildDate), "2024-03-06T08:30:00+01:00");
  EXPECT_EQ(feed.Category, CategoryMain);  // one media enclosure of three items is no podcast
  // The oldest date is chosen by instant, not by clock time. Two items say 09:00 on 4 March, but
  // the one at -0500 is 14:00 UTC, so the one at +0000 is older.
  EXPECT_EQ(feed.OldestItemDate, utc(2024, 3, 4, 9, 0, 0));
  EXPECT_EQ(feed.NewestItemDate, utc(2024, 3, 5, 10, 0, 0));
  // Not the parser's business.
  EXPECT_EQ(feed.URL, "news.example/feed");
  EXPECT_EQ(feed.ETag, "\"etag\"");
  EXPECT_EQ(feed.NoUpdate, 3);

  ASSERT_EQ(items.size(), 3u);
  const Item& second = items[0];
  EXPECT_EQ(second.FeedURL, "news.example/feed");
  // The guid is taken as the identity even with isPermaLink="false", and it does not replace the
  // link.
  EXPECT_EQ(second.GUID, "https://www.news.example/?p=2");
  EXPECT_EQ(second.Title, "Second post");
  EXPECT_EQ(second.Link, "https://www.news.example/2024/03/second/");
  EXPECT_EQ(second.Description, R"(<p>Short <img src="https://cdn.news.example/a.jpg" /></p>)");
  EXPECT_EQ(second.Content, R"(<p>Long text</p><img src="https://cdn.news.example/b.jpg">)");
  EXPECT_EQ(second.Author, "Ann Writer");
  EXPECT_EQ(second.PubDate, utc(2024, 3, 5, 10, 0, 0));
  EXPECT_THAT(second.Tags, ElementsAre("Q&A", "News"));
  // Media elements come first, then the images of the description, then those of the content.
  EXPECT_THAT(second.ImageURLs, ElementsAre("https://cdn.news.example/lead.jpg", "https://cdn.news.example/a.jpg",
                                            "https://cdn.news.example/b.jpg"));
  // A media:content element gives an image but never stands in for an enclosure.
  EXPECT_FALSE(second.Enclosure.has_value());

  const Item& first = items[1];
  EXPECT_EQ(first.GUID, "https://www.news.example/2024/03/first/");  // no guid: the link
  // This item has both author and dc:creator; author wins, and dc:creator is used only when author
  // is missing, as in the item before.
  EXPECT_EQ(first.Author, "ed@news.example (Ed)");
  EXPECT_EQ(common::FormatRFC3339(first.PubDate), "2024-03-04T09:00:00-05:00");
  ASSERT_TRUE(first.Enclosure.has_value());
  EXPECT_EQ(first.Enclosure->URL, "https://cdn.news.example/talk.mp3");
  EXPECT_EQ(first.Enclosure->Type, "audio/mpeg");
  EXPECT_EQ(first.Enclosure->Length, 12345);
  EXPECT_THAT(first.Tags, IsEmpty());
  // The audio enclosure is not taken for an image.
  EXPECT_THAT(first.ImageURLs, IsEmpty());

  const Item& wrapped = items[2];
  EXPECT_EQ(wrapped.GUID, "");  // neither guid nor link, still returned
  EXPECT_EQ(wrapped.PubDate, utc(2024, 3, 4, 9, 0, 0));  // a date wrapped in white space is read trimmed
  EXPECT_FALSE(wrapped.Enclosure.has_value());  // an enclosure without url

  // One discovery time is shared by all items of a parse. The ID and the other two times stay at
  // their defaults.
  for (const Item& item : items) {
    EXPECT_EQ(item.DiscoveredAt, items[0].DiscoveredAt);
    EXPECT_TRUE(item.UpdatedAt.IsZero());
    EXPECT_TRUE(item.PublishedAt.IsZero());
    EXPECT_EQ(item.ID, 0);
  }
  EXPECT_GE(items[0].DiscoveredAt, before);
  EXPECT_LE(items[0].DiscoveredAt, after);
}

TEST(RSSMetadata, PlainAssignmentsAndKeptFields) {
  // Empty texts are stored as they are; an unreadable build date and a document without
  // dated items leave the stored dates.
  Feed feed = storedFeed();
  // The document has no description, language or link, and its only item has no date, so one parse
  // shows both rules.
  std::vector<Item> items = parseRSSMetadata(
      "<rss><channel><title></title><lastBuildDate>soon</lastBuildDate><item><title>x</title></item></channel></rss>",
      feed);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(feed.Title, "");
  EXPECT_EQ(feed.Description, "");
  EXPECT_EQ(feed.Language, "");
  EXPECT_EQ(feed.SiteURL, "");
  EXPECT_EQ(feed.ItemCount, 1);
  EXPECT_EQ(feed.LastBuildDate, storedFeed().LastBuildDate);
  EXPECT_EQ(feed.OldestItemDate, storedFeed().OldestItemDate);
  EXPECT_EQ(feed.NewestItemDate, storedFeed().NewestItemDate);
}

// Not a failure: the document decodes to an empty channel, so the stored title, site URL and count
// are overwritten. Compare RSSFailure, where the same empty list comes with an untouched feed.
TEST(RSSMetadata, DocumentWithoutChannelDecodes) {
  Feed feed = storedFeed();
  EXPECT_THAT(parseRSSMetadata(R"(<rss version="2.0"></rss>)", feed), IsEmpty());
  EXPECT_EQ(feed.Title, "");
  EXPECT_EQ(feed.ItemCount, 0);
  EXPECT_EQ(feed.SiteURL, "");
}

// Link elements are matched by local name, so atom:link counts too, and each one replaces the
// value before it. An atom:link has its address in href and no text, so when it comes last the
// site URL ends up empty. With the order reversed, the text of the plain link remains.
TEST(RSSMetadata, SiteURLFromTheLastLinkElement) {
  Feed feed = storedFeed();
  parseRSSMetadata(R"(<rss xmlns:atom="http://www.w3.org/2005/Atom"><channel><link>https://www.a.example/</link>)"
                   R"(<atom:link href="https://a.example/feed" rel="self"/></channel></rss>)",
                   feed);
  EXPECT_EQ(feed.SiteURL, "");
  parseRSSMetadata(R"(<rss xmlns:atom="http://www.w3.org/2005/Atom"><channel><atom:link href="https://a.example/feed" rel="self"/>)"
                   R"(<link>https://www.a.example/</link></channel></rss>)",
                   feed);
  EXPECT_EQ(feed.SiteURL, "a.example/");
}

// A document whose declared entities expand to some 3 GB.
const std::string kEntityBomb = R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">)"
                                R"(<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">)"
                                R"(<!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">)"
                                R"(<!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;"><!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;">)"
                                R"(<!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;"><!ENTITY i "&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;">)"
                                R"(]><rss><channel><title>&i;</title><item><guid>1</guid></item></channel></rss>)";

// The name becomes part of the GoogleTest test name, so it may hold only letters, digits and
// underscores.
struct FailCase {
  std::string name, body;
};

// Prints the name rather than the body, which keeps whole documents out of the test output.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class RSSFailure : public testing::TestWithParam<FailCase> {};

TEST_P(RSSFailure, GivesNoItemsAndLeavesTheFeed) {
  Feed feed = storedFeed();
  EXPECT_THAT(parseRSSMetadata(GetParam().body, feed), IsEmpty());
  // A second call of storedFeed() gives a fresh copy to compare with. No field may be written
  // before the document has been accepted as a whole.
  expectSameFeed(feed, storedFeed());
}

// In the bomb, each entity from b to i repeats the one before ten times, so &i; alone stands for
// 10^8 copies of a. The other two bodies fail because they contain no root element.
INSTANTIATE_TEST_SUITE_P(
    Documents, RSSFailure,
    // Documents that even the lenient reading refuses; those it repairs are in the fixture table.
    testing::Values(FailCase{"entity_bomb", kEntityBomb},
                    FailCase{"no_element", "RSS feed of news: title T, item 1"},
                    FailCase{"doctype_only", "<!DOCTYPE rss [<!ENTITY a \"b\">]>"}),
    [](const testing::TestParamInfo<FailCase>& info) { return info.param.name; });

// Builds a channel with one item per entry of enclosureTypes. The itunes prefix is declared on the
// root, so channelExtra may use it freely.
std::string podcastChannel(const std::string& channelExtra, const std::vector<std::string>& enclosureTypes) {
  std::string body = R"(<rss xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel>)" + channelExtra;
  for (size_t i = 0; i < enclosureTypes.size(); ++i) {
    body += "<item><guid>" + std::to_string(i) + "</guid>";
    // The URL ends in .bin for every type, so only the type attribute can mark an enclosure as
    // media.
    if (!enclosureTypes[i].empty())
      body += R"(<enclosure url="https://p.example/)" + std::to_string(i) + R"(.bin" type=")" + enclosureTypes[i] + R"("/>)";
    body += "</item>";
  }
  return body + "</channel></rss>";
}

// The channel is described by its extra elements and by the enclosure types of its items; an empty
// enclosureTypes means a channel without items.
struct PodcastCase {
  std::string name, channelExtra;
  std::vector<std::string> enclosureTypes;  // "" for an item without enclosure
  bool podcast;
};

void PrintTo(const PodcastCase& c, std::ostream* os) { *os << c.name; }

class Podcast : public testing::TestWithParam<PodcastCase> {};

// Checks the rule twice: through the category the parser sets, and on the decoded channel. Since
// the stored category is already CategoryMain, a negative case shows by the first check only that
// nothing changed; isPodcast gives the direct answer.
TEST_P(Podcast, SetsTheCategory) {
  const PodcastCase& c = GetParam();
  Feed feed = storedFeed();
  parseRSSMetadata(podcastChannel(c.channelExtra, c.enclosureTypes), feed);
  EXPECT_EQ(feed.Category, c.podcast ? CategoryPodcast : CategoryMain);
  auto decoded = decodeRSS(podcastChannel(c.channelExtra, c.enclosureTypes));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(isPodcast(decoded->Channel), c.podcast);
}

// Two of three media enclosures make a podcast, while exactly half, one of two, do not. Types
// match by substring without regard to case, so "application/OGG" and "APPLICATION/X-M4A" count
// and give two of three. An iTunes channel element decides alone, even with no items, and
// itunes:explicit counts by being present, whatever its value. The same element outside the iTunes
// namespace is ignored.
INSTANTIATE_TEST_SUITE_P(
    Channels, Podcast,
    testing::Values(PodcastCase{"two_of_three_audio", "", {"audio/mpeg", "audio/mpeg", ""}, true},
                    PodcastCase{"one_of_two_audio", "", {"audio/mpeg", ""}, false},
                    PodcastCase{"one_of_one_video", "", {"video/mp4"}, true},
                    PodcastCase{"types_by_substring", "", {"application/OGG", "APPLICATION/X-M4A", "image/jpeg"}, true},
                    PodcastCase{"images_are_not_media", "", {"image/jpeg", "image/png"}, false},
                    PodcastCase{"no_items", "", {}, false},
                    PodcastCase{"explicit_no", "<itunes:explicit>no</itunes:explicit>", {""}, true},
                    PodcastCase{"itunes_author", "<itunes:author>Host</itunes:author>", {}, true},
                    PodcastCase{"itunes_owner", "<itunes:owner><itunes:name>Host</itunes:name></itunes:owner>", {}, true},
                    PodcastCase{"itunes_type", "<itunes:type>serial</itunes:type>", {}, true},
                    PodcastCase{"explicit_without_namespace", "<explicit>yes</explicit>", {""}, false}),
    [](const testing::TestParamInfo<PodcastCase>& info) { return info.param.name; });

TEST(Podcast, ITunesItemFields) {
  // Three empty items come before the tested one, so a positive answer means that a single item
  // with iTunes data is enough, with no majority needed. The channel is returned by value, because
  // the decoded document is a temporary.
  auto withItem = [](const std::string& item) {
    return decodeRSS(R"(<rss xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"><channel><item/><item/><item/>)" + item +
                     "</channel></rss>")
        ->Channel;
  };
  EXPECT_TRUE(isPodcast(withItem("<item><itunes:duration>12:00</itunes:duration></item>")));
  EXPECT_TRUE(isPodcast(withItem("<item><itunes:episode>1</itunes:episode></item>")));
  // Episode 0 counts the same as no episode at all.
  EXPECT_FALSE(isPodcast(withItem("<item><itunes:episode>0</itunes:episode></item>")));
}

TEST(AtomMetadata, MapsFeedAndEntries) {
  Feed feed = storedFeed();
  // The first entry is complete, with updated and published on different days. The second has no
  // id, only a self link and an empty updated. The third has an alternate link without address and
  // an updated that is no date. The subtitle is escaped twice, to show how many levels are
  // decoded.
  std::vector<Item> items = parseAtomMetadata(R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <title>Atom Blog</title>
  <subtitle type="html">Notes &amp;amp; &lt;b&gt;links&lt;/b&gt;</subtitle>
  <link rel="self" type="application/atom+xml" href="https://blog.example/atom.xml"/>
  <link rel="alternate" type="application/json" href="https://blog.example/feed.json"/>
  <link rel="alternate" type="text/html" href="https://www.blog.example/"/>
  <link href="https://later.example/"/>
  <updated>2024-03-06T12:00:00+02:00</updated>
  <entry>
    <id>tag:blog.example,2024:1</id>
    <title>Entry one</title>
    <link rel="edit" href="https://blog.example/edit/1"/>
    <link rel="alternate" type="text/html" href="https://blog.example/1"/>
    <summary>Summary one</summary>
    <content type="html">&lt;p&gt;Body one&lt;/p&gt;</content>
    <author><name>Ann</name></author>
    <updated>2024-03-05T10:00:00Z</updated>
    <published>2024-03-01T10:00:00Z</published>
    <category term="news" label="News"/>
    <category term="tech"/>
    <category/>
  </entry>
  <entry>
    <link rel="self" href="https://blog.example/2"/>
    <updated></updated>
    <published>2024-03-02T08:00:00-01:00</published>
  </entry>
  <entry>
    <id>tag:3</id>
    <link rel="related" href="https://elsewhere.example/"/>
    <link rel="alternate" href=""/>
    <updated>March 5th</updated>
    <published>2024-03-01T10:00:00Z</published>
  </entry>
</feed>)",
                                              feed);
  EXPECT_EQ(feed.Title, "Atom Blog");
  // The self link and the JSON alternate are passed over, and the first HTML alternate wins. The
  // later link without rel would qualify too, as the next test shows, but comes too late.
  EXPECT_EQ(feed.SiteURL, "blog.example/");
  EXPECT_EQ(feed.ItemCount, 3);
  EXPECT_EQ(common::FormatRFC3339(feed.LastBuildDate), "2024-03-06T12:00:00+02:00");
  // Only the XML level of escaping is removed: "&amp;amp;" becomes "&amp;", and the markup stays
  // as HTML.
  EXPECT_EQ(feed.Description, "Notes &amp; <b>links</b>");  // the subtitle, as the feed gives it
  EXPECT_EQ(feed.Language, "stored");  // Atom leaves it alone
  // This is the second entry, 08:00 at -01:00. The third is undated and does not count; had its
  // published date of 1 March been used, it would be the oldest.
  EXPECT_EQ(feed.OldestItemDate, utc(2024, 3, 2, 9, 0, 0));
  EXPECT_EQ(feed.NewestItemDate, utc(2024, 3, 5, 10, 0, 0));

  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].GUID, "tag:blog.example,2024:1");
  // The edit link comes first in the entry, yet the alternate is preferred.
  EXPECT_EQ(items[0].Link, "https://blog.example/1");
  EXPECT_EQ(items[0].Title, "Entry one");
  EXPECT_EQ(items[0].Description, "Summary one");
  EXPECT_EQ(items[0].Content, "<p>Body one</p>");
  EXPECT_EQ(items[0].Author, "Ann");
  EXPECT_EQ(items[0].PubDate, utc(2024, 3, 5, 10, 0, 0));  // updated first
  // The label is preferred, with the term as fallback, and a category with neither gives no tag.
  EXPECT_THAT(items[0].Tags, ElementsAre("News", "tech"));
  EXPECT_THAT(items[0].ImageURLs, IsEmpty());
  EXPECT_FALSE(items[0].Enclosure.has_value());
  // Only a self link: it is the link, and the GUID without an id; an empty updated falls
  // back to published.
  EXPECT_EQ(items[1].Link, "https://blog.example/2");
  EXPECT_EQ(items[1].GUID, "https://blog.example/2");
  EXPECT_EQ(common::FormatRFC3339(items[1].PubDate), "2024-03-02T08:00:00-01:00");
  // The alternate link is empty, so the entry's first link is taken; an unreadable updated leaves
  // the entry undated even with a valid published.
  EXPECT_EQ(items[2].Link, "https://elsewhere.example/");
  EXPECT_EQ(items[2].GUID, "tag:3");
  EXPECT_TRUE(items[2].PubDate.IsZero());
}

TEST(AtomMetadata, SiteURLUnchangedWithoutAnHTMLAlternate) {
  Feed feed = storedFeed();
  // Neither link leads to an HTML page: one is rel="self", the other has a feed type. The stored
  // site URL therefore stays, while title and description are overwritten with empty text. The
  // root has no namespace and is still read as Atom.
  parseAtomMetadata(R"(<feed><link rel="self" href="https://x.example/atom"/><link rel="alternate" type="application/atom+xml" href="https://x.example/other"/></feed>)",
                    feed);
  EXPECT_EQ(feed.SiteURL, "stored.example");
  EXPECT_EQ(feed.ItemCount, 0);
  EXPECT_EQ(feed.Title, "");
  EXPECT_EQ(feed.Description, "");  // no subtitle, like no title
  // A link with neither rel nor type counts as an HTML alternate.
  parseAtomMetadata(R"(<feed><link href="https://www.x.example/"/></feed>)", feed);
  EXPECT_EQ(feed.SiteURL, "x.example/");
}

TEST(AtomMetadata, FailureLeavesTheFeed) {
  Feed feed = storedFeed();
  std::string bomb = kEntityBomb;
  // Keeps the entity declarations and swaps everything after them for an Atom body. The searched
  // text must match the end of kEntityBomb exactly: if it is not found, replace gets a position
  // past the end and throws std::out_of_range.
  bomb.replace(bomb.find("<rss><channel><title>&i;</title><item><guid>1</guid></item></channel></rss>"), std::string::npos,
               "<feed><title>&i;</title><entry><id>1</id></entry></feed>");
  EXPECT_THAT(parseAtomMetadata(bomb, feed), IsEmpty());
  // parseAtomMetadata turns a failure into an empty list, so the reason can only be seen through
  // parseAtom.
  auto failed = parseAtom(bomb, "", feed);
  ASSERT_FALSE(failed.has_value());
  // The message shows that the expansion limit stopped the document and not some other error in
  // it.
  EXPECT_NE(failed.error().message.find("amplification"), std::string::npos) << failed.error().message;
  expectSameFeed(feed, storedFeed());
}

// The items differ in what they lack: the first has everything, the second has no id, no
// content_html and no date_published, and the third has a date_published that cannot be read. The
// numeric icon must not stop the document from decoding, unlike a numeric id.
constexpr char kJSONFeed[] = R"({
  "version": "https://jsonfeed.org/version/1.1",
  "title": "JSON Blog",
  "home_page_url": "https://www.json.example/",
  "feed_url": "https://json.example/feed.json",
  "description": "Notes",
  "language": "en",
  "icon": 7,
  "items": [
    {
      "id": "1",
      "url": "https://json.example/1",
      "title": "One",
      "content_html": "<p>One</p>",
      "content_text": "One as text",
      "summary": "First",
      "image": "images/one.png",
      "date_published": "2024-03-05T10:00:00+01:00",
      "date_modified": "2024-03-06T10:00:00+01:00",
      "authors": [{"name": "Ann", "url": "https://ann.example/"}, {"name": "Bob"}],
      "tags": ["a", "", "b"],
      "attachments": [
        {"url": "", "mime_type": "audio/ogg", "size_in_bytes": 5},
        {"url": "https://json.example/1.mp3", "mime_type": "audio/mpeg", "size_in_bytes": 12345}
      ]
    },
    {
      "url": "https://json.example/2",
      "content_text": "Two as text",
      "date_modified": "2024-03-04T10:00:00Z",
      "authors": []
    },
    {"id": "3", "date_published": "not a date", "date_modified": "2024-03-01T00:00:00Z"}
  ]
})";

TEST(JSONFeedMetadata, MapsFeedAndItems) {
  Feed feed = storedFeed();
  std::vector<Item> items = parseJSONFeedMetadata(kJSONFeed, feed);
  EXPECT_EQ(feed.Title, "JSON Blog");
  EXPECT_EQ(feed.Description, "Notes");
  EXPECT_EQ(feed.Language, "en");
  EXPECT_EQ(feed.SiteURL, "json.example/");
  EXPECT_EQ(feed.ItemCount, 3);
  EXPECT_EQ(feed.LastBuildDate, storedFeed().LastBuildDate);  // JSON Feed has none
  // This is the second item's date_modified. The third item is undated, so its earlier
  // date_modified of 1 March plays no part.
  EXPECT_EQ(feed.OldestItemDate, utc(2024, 3, 4, 10, 0, 0));
  // 10:00 at +01:00 is 09:00 UTC. The first item's date_modified, a day later, is not used because
  // date_published is there.
  EXPECT_EQ(feed.NewestItemDate, utc(2024, 3, 5, 9, 0, 0));

  ASSERT_EQ(items.size(), 3u);
  const Item& one = items[0];
  EXPECT_EQ(one.GUID, "1");
  EXPECT_EQ(one.Link, "https://json.example/1");
  EXPECT_EQ(one.Title, "One");
  EXPECT_EQ(one.Description, "First");
  // With both forms of content present, the HTML one is taken; the second item shows the text as
  // fallback.
  EXPECT_EQ(one.Content, "<p>One</p>");
  // Only the first of the two authors is kept.
  EXPECT_EQ(one.Author, "Ann");
  EXPECT_EQ(common::FormatRFC3339(one.PubDate), "2024-03-05T10:00:00+01:00");
  EXPECT_THAT(one.ImageURLs, ElementsAre("images/one.png"));  // as given, even relative
  // Unlike an Atom category without label and term, an empty tag stays in the list.
  EXPECT_THAT(one.Tags, ElementsAre("a", "", "b"));
  ASSERT_TRUE(one.Enclosure.has_value());  // the first attachment with a url
  EXPECT_EQ(one.Enclosure->URL, "https://json.example/1.mp3");
  EXPECT_EQ(one.Enclosure->Type, "audio/mpeg");
  EXPECT_EQ(one.Enclosure->Length, 12345);

  const Item& two = items[1];
  EXPECT_EQ(two.GUID, "https://json.example/2");  // no id: the url
  EXPECT_EQ(two.Content, "Two as text");
  // An empty authors array is accepted and leaves the author empty.
  EXPECT_EQ(two.Author, "");
  EXPECT_EQ(two.PubDate, utc(2024, 3, 4, 10, 0, 0));  // date_modified when date_published is empty
  EXPECT_THAT(two.ImageURLs, IsEmpty());
  EXPECT_FALSE(two.Enclosure.has_value());

  EXPECT_TRUE(items[2].PubDate.IsZero());  // unreadable date_published: no fallback
  EXPECT_EQ(items[0].DiscoveredAt, items[2].DiscoveredAt);
}

// The first item is valid and the title readable, but nothing is kept: a single id of the wrong
// type rejects the document, and the stored title is not replaced by "T".
TEST(JSONFeedMetadata, NumberIDFailsTheWholeDocument) {
  Feed feed = storedFeed();
  EXPECT_THAT(parseJSONFeedMetadata(R"({"title":"T","items":[{"id":"1"},{"id":2}]})", feed), IsEmpty());
  expectSameFeed(feed, storedFeed());
}

// The counterpart of the test above: the list is empty here too, but the parse succeeded, so title
// and count are updated. Without dated items the stored oldest date stays.
TEST(JSONFeedMetadata, EmptyItems) {
  Feed feed = storedFeed();
  EXPECT_THAT(parseJSONFeedMetadata(R"({"version":"https://jsonfeed.org/version/1","title":"T","items":[]})", feed), IsEmpty());
  EXPECT_EQ(feed.Title, "T");
  EXPECT_EQ(feed.ItemCount, 0);
  EXPECT_EQ(feed.OldestItemDate, storedFeed().OldestItemDate);
}

}  // namespace
}  // namespace feeds
