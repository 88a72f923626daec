#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

#include "parse/parser.h"
#include "parse/xml_repair.h"
#include "recognize/html.h"

// The decoding rules under the mappings: namespace matching, last element wins, own
// character data, integer fields, and what fails a document.
namespace feeds {
namespace {

using testing::ElementsAre;

constexpr char kNamespaces[] =
    R"(xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd" xmlns:content="http://purl.org/rss/1.0/modules/content/" )"
    R"(xmlns:sy="http://purl.org/rss/1.0/modules/syndication/" xmlns:dc="http://purl.org/dc/elements/1.1/" )"
    R"(xmlns:media="http://search.yahoo.com/mrss/" xmlns:atom="http://www.w3.org/2005/Atom")";

std::string rss(const std::string& channel) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" )") + kNamespaces + "><channel>" +
         channel + "</channel></rss>";
}

RSSChannel channelOf(const std::string& body) {
  auto decoded = decodeRSS(body);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
  return decoded ? decoded->Channel : RSSChannel{};
}

TEST(XMLDecoding, NamesWithoutNamespaceMatchAnyNamespace) {
  // The channel's plain link and an Atom link with attributes only: the later, empty one wins.
  EXPECT_EQ(channelOf(rss(R"(<link>https://site.example/</link><atom:link href="https://site.example/feed" rel="self"/>)")).Link, "");
  EXPECT_EQ(channelOf(rss(R"(<atom:link href="https://site.example/feed" rel="self"/><link>https://site.example/</link>)")).Link,
            "https://site.example/");
  // An item title in the iTunes namespace is still a title.
  auto channel = channelOf(rss("<item><title>Plain</title><itunes:title>Episode</itunes:title></item>"));
  ASSERT_EQ(channel.Items.size(), 1u);
  EXPECT_EQ(channel.Items[0].Title, "Episode");
}

TEST(XMLDecoding, NamespacedNamesMatchByURIWhateverThePrefix) {
  std::string body = R"(<rss xmlns:i="http://www.itunes.com/dtds/podcast-1.0.dtd" xmlns:x="http://example.com/other"><channel>)"
                     R"(<i:author>Right</i:author><x:explicit>wrong namespace</x:explicit><explicit>no namespace</explicit>)"
                     R"(<item><creator>plain creator</creator><encoded>plain encoded</encoded>)"
                     R"(<c:encoded xmlns:c="http://purl.org/rss/1.0/modules/content/">scoped</c:encoded>)"
                     R"(<d:creator>undeclared prefix</d:creator></item></channel></rss>)";
  RSSChannel channel = channelOf(body);
  EXPECT_EQ(channel.ITunesAuthor, "Right");
  EXPECT_EQ(channel.ITunesExplicit, "");
  ASSERT_EQ(channel.Items.size(), 1u);
  EXPECT_EQ(channel.Items[0].Creator, "");
  EXPECT_EQ(channel.Items[0].Content, "scoped");
}

TEST(XMLDecoding, DefaultNamespaceCountsForElements) {
  std::string body = R"(<rss><channel xmlns="http://www.itunes.com/dtds/podcast-1.0.dtd"><type>episodic</type>)"
                     R"(<title>Still a title</title></channel></rss>)";
  RSSChannel channel = channelOf(body);
  EXPECT_EQ(channel.ITunesType, "episodic");
  EXPECT_EQ(channel.Title, "Still a title");
}

TEST(XMLDecoding, OwnerNameIsTheITunesNameInsideAnyOwner) {
  EXPECT_EQ(channelOf(rss("<itunes:owner><itunes:name>Ann</itunes:name><itunes:email>a@x</itunes:email></itunes:owner>")).ITunesOwner, "Ann");
  EXPECT_EQ(channelOf(rss("<owner><itunes:name>Bea</itunes:name></owner>")).ITunesOwner, "Bea");
  EXPECT_EQ(channelOf(rss("<itunes:owner><name>Cid</name></itunes:owner>")).ITunesOwner, "");
  EXPECT_EQ(channelOf(rss("<itunes:name>Top level</itunes:name>")).ITunesOwner, "");
}

TEST(XMLDecoding, LastElementWinsAndListsKeepOrder) {
  RSSChannel channel = channelOf(rss(
      "<title>First</title><title>Second</title><description>kept</description><description></description>"
      "<item><category>b</category><category></category><category>a</category>"
      R"(<enclosure url="https://a.example/1.mp3" type="audio/mpeg" length="10"/><enclosure length="20"/></item>)"
      "<item><title>two</title></item>"));
  EXPECT_EQ(channel.Title, "Second");
  EXPECT_EQ(channel.Description, "");
  ASSERT_EQ(channel.Items.size(), 2u);
  EXPECT_THAT(channel.Items[0].Categories, ElementsAre("b", "", "a"));
  ASSERT_TRUE(channel.Items[0].Enclosure.has_value());
  EXPECT_EQ(channel.Items[0].Enclosure->URL, "https://a.example/1.mp3");  // not carried by the second
  EXPECT_EQ(channel.Items[0].Enclosure->Type, "audio/mpeg");
  EXPECT_EQ(channel.Items[0].Enclosure->Length, 20);
  EXPECT_FALSE(channel.Items[1].Enclosure.has_value());
  EXPECT_EQ(channel.Items[1].Title, "two");
}

TEST(XMLDecoding, OwnCharacterDataUntrimmedWithEntitiesAndCDATA) {
  RSSChannel channel = channelOf(rss(
      "<title>  Tom &amp; Jerry &lt;3 &#233;&#x263A; </title>"
      "<description>before<b>bold text</b> after<!-- note --><![CDATA[ <p>raw & html</p> ]]></description>"
      "<item><description><![CDATA[<img src=\"https://a.example/i.jpg\">]]></description></item>"));
  EXPECT_EQ(channel.Title, "  Tom & Jerry <3 \u00e9\u263a ");
  EXPECT_EQ(channel.Description, "before after <p>raw & html</p> ");
  ASSERT_EQ(channel.Items.size(), 1u);
  EXPECT_EQ(channel.Items[0].Description, "<img src=\"https://a.example/i.jpg\">");
}

TEST(XMLDecoding, MediaElementsDirectlyInTheItemOnly) {
  RSSChannel channel = channelOf(rss(
      "<item>"
      R"(<media:content url="https://a.example/a.jpg" medium="image" width=" 640 " height="480"><media:title>t</media:title></media:content>)"
      R"(<media:group><media:content url="https://a.example/grouped.jpg" medium="image"/></media:group>)"
      R"(<media:thumbnail url="https://a.example/t.jpg" width="120"/>)"
      R"(<itunes:image href="https://a.example/cover.jpg"/><itunes:episode> 12 </itunes:episode>)"
      "</item>"));
  ASSERT_EQ(channel.Items.size(), 1u);
  const RSSItem& item = channel.Items[0];
  ASSERT_EQ(item.MediaContent.size(), 1u);
  EXPECT_EQ(item.MediaContent[0].URL, "https://a.example/a.jpg");
  EXPECT_EQ(item.MediaContent[0].Width, 640);
  EXPECT_EQ(item.MediaContent[0].Height, 480);
  ASSERT_EQ(item.MediaThumbnail.size(), 1u);
  EXPECT_EQ(item.MediaThumbnail[0].Width, 120);
  EXPECT_EQ(item.ITunesImage, "https://a.example/cover.jpg");
  EXPECT_EQ(item.ITunesEpisode, 12);
}

TEST(XMLDecoding, IntegerFields) {
  RSSChannel channel = channelOf(rss("<ttl>\n 60\n</ttl><sy:updateFrequency>+2</sy:updateFrequency>"));
  EXPECT_EQ(channel.TTL, 60);
  EXPECT_EQ(channel.UpdateFreq, 2);
  EXPECT_EQ(channelOf(rss("<ttl></ttl>")).TTL, 0);
  EXPECT_EQ(channelOf(rss("<ttl>-9223372036854775808</ttl>")).TTL, INT64_MIN);
  // Not in the syndication namespace: not the field, so not checked.
  EXPECT_TRUE(decodeRSS(rss("<updateFrequency>often</updateFrequency>")).has_value());
}

TEST(XMLDecoding, RootNameIsNotCheckedAndNothingAfterTheRootIsRead) {
  auto other = decodeRSS("\n\n  <?xml version=\"1.0\"?>\n<document><channel><title>T</title></channel></document>trailing <junk");
  ASSERT_TRUE(other.has_value()) << other.error().message;
  EXPECT_EQ(other->Channel.Title, "T");
  auto empty = decodeRSS("<rss version=\"2.0\"/>");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Channel.Items.empty());
}

struct FailCase {
  std::string name, body;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class XMLFailures : public testing::TestWithParam<FailCase> {};

TEST_P(XMLFailures, FailTheWholeDocument) { EXPECT_FALSE(decodeRSS(GetParam().body).has_value()); }

INSTANTIATE_TEST_SUITE_P(
    Documents, XMLFailures,
    testing::Values(
        FailCase{"not_well_formed", rss("<title>open")},
        FailCase{"mismatched_tags", rss("<title>x</description>")},
        FailCase{"empty_body", ""},
        FailCase{"html_entity", rss("<title>a&nbsp;b</title>")},
        FailCase{"entity_with_external_dtd",
                 R"(<!DOCTYPE rss PUBLIC "-//Netscape Communications//DTD RSS 0.91//EN" "http://my.netscape.com/publish/formats/rss-0.91.dtd">)"
                 "<rss><channel><title>&copy; 2024</title></channel></rss>"},
        FailCase{"entity_in_attribute_with_external_dtd",
                 R"(<!DOCTYPE rss SYSTEM "http://example.com/rss.dtd">)"
                 R"(<rss><channel><item><enclosure url="https://a.example/&eacute;.mp3"/></item></channel></rss>)"},
        FailCase{"entity_declared_in_doctype",
                 R"(<!DOCTYPE rss [<!ENTITY site "Example">]><rss><channel><title>&site;</title></channel></rss>)"},
        FailCase{"invalid_utf8", rss("<title>caf\xE9</title>")},
        FailCase{"latin1_declaration",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><title>plain ascii</title></channel></rss>"},
        FailCase{"utf8_without_dash", "<?xml version=\"1.0\" encoding=\"UTF8\"?><rss><channel/></rss>"},
        FailCase{"ttl_with_unit", rss("<ttl>1h</ttl>")},
        FailCase{"ttl_only_spaces", rss("<ttl> </ttl>")},
        FailCase{"ttl_overflow", rss("<ttl>9223372036854775808</ttl>")},
        FailCase{"update_frequency", rss("<sy:updateFrequency>daily</sy:updateFrequency>")},
        FailCase{"episode", rss("<item><itunes:episode>3a</itunes:episode></item>")},
        FailCase{"enclosure_length", rss(R"(<item><enclosure url="https://a.example/a.mp3" length="12 MB"/></item>)")},
        FailCase{"media_width", rss(R"(<item><media:content url="https://a.example/a.jpg" width="100%"/></item>)")},
        FailCase{"thumbnail_height", rss(R"(<item><media:thumbnail url="https://a.example/a.jpg" height="1.5"/></item>)")}),
    [](const testing::TestParamInfo<FailCase>& info) { return info.param.name; });

// The lenient reading: what it makes of markup that the strict one refuses.
struct LenientCase {
  std::string name, body;
  std::string title, firstItemTitle, firstItemLink;
};

void PrintTo(const LenientCase& c, std::ostream* os) { *os << c.name; }

class LenientReading : public testing::TestWithParam<LenientCase> {};

TEST_P(LenientReading, RepairsTheDocument) {
  const LenientCase& c = GetParam();
  EXPECT_FALSE(decodeRSS(c.body).has_value()) << "read strictly already";
  auto decoded = decodeRSS(c.body, xml::Reading::Lenient);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->Channel.Title, c.title);
  ASSERT_FALSE(decoded->Channel.Items.empty());
  EXPECT_EQ(decoded->Channel.Items[0].Title, c.firstItemTitle);
  EXPECT_EQ(decoded->Channel.Items[0].Link, c.firstItemLink);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, LenientReading,
    testing::Values(
        LenientCase{"text_markers", "<rss><channel><title>a < b ]]> c</title><item><title>t</title></item></channel></rss>",
                    "a < b ]]> c", "t", ""},
        LenientCase{"entities", "<rss><channel><title>&LT;&copy &amp;&#0;&#x41;&bogus;</title><item><title>&Eacute;t&eacute;</title>"
                    "<link>https://l.example/?a=1&b=2&amp;c=3</link></item></channel></rss>",
                    "<&copy &A&bogus;", "Été", "https://l.example/?a=1&b=2&c=3"},
        LenientCase{"attributes", R"(<rss><channel><title>T</title><item><title>t</title><enclosure url="https://e.example/1" url="https://e.example/2" )"
                    R"(length=12 defer type='a"b'/><link>x</link></item></channel></rss>)",
                    "T", "t", "x"},
        LenientCase{"forbidden_characters", "<rss><channel><title>form" "feed</title><item><title>t</title></item></channel></rss>",
                    "formfeed", "t", ""},
        LenientCase{"unclosed_and_stray_tags", "<rss><channel><title>T</title></stray><item><title>one<item2><link>l1</item>"
                    "<item><title>two</title></item></channel></rss>",
                    "T", "one", ""},
        LenientCase{"comments_junk_and_second_root", "Warning: junk\n<!-- a -- b --><rss><channel><title>T</title>"
                    "<item><title>t</title></item></channel></rss><rss><channel><title>second</title></channel></rss>",
                    "T", "t", ""},
        LenientCase{"cut_off", "<rss><channel><title>T</title><item><title>t</title><link>https://cut.example/1</link></item><item><title",
                    "T", "t", "https://cut.example/1"}),
    [](const testing::TestParamInfo<LenientCase>& info) { return info.param.name; });

// A document that ends inside an item or entry: the half record is dropped, the complete
// ones before it and the feed's own fields are read as a forgiving reader reads them.
struct CutCase {
  std::string name, body;
  std::string title;  // of the feed
  std::vector<std::string> guids;
  bool insideRecord = true;  // cut inside an item or entry, which the feed check takes for a broken transfer
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutDocuments : public testing::TestWithParam<CutCase> {};

TEST_P(CutDocuments, KeepOnlyTheRecordsTheyClose) {
  const CutCase& c = GetParam();
  Feed feed;
  feed.URL = "cut.example/feed";
  feed.Type = recognize::detectFeedType(c.body);
  auto items = parseFeedDocument(c.body, "", feed);
  ASSERT_TRUE(items.has_value()) << items.error().message;
  EXPECT_EQ(feed.Title, c.title);
  std::vector<std::string> guids;
  for (const Item& item : *items) guids.push_back(item.GUID);
  EXPECT_EQ(guids, c.guids);
  EXPECT_EQ(feed.ItemCount, int(c.guids.size()));
  EXPECT_EQ(xml::endsInsideRecord(c.body), c.insideRecord);
}


constexpr char kRSSHead[] = "<rss version=\"2.0\"><channel><title>T</title><item><title>a</title><guid>g1</guid></item>";
constexpr char kAtomHead[] =
    "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>F</title><entry><id>e1</id><title>a</title></entry>";
constexpr char kRDFHead[] =
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\">"
    "<channel><title>R</title></channel><item><title>a</title><link>https://r.example/1</link></item>";

INSTANTIATE_TEST_SUITE_P(
    Documents, CutDocuments,
    testing::Values(
        CutCase{"rss_item_cut_in_its_guid", std::string(kRSSHead) + "<item><title>b</title><guid>https://cut.example/po", "T", {"g1"}},
        CutCase{"rss_item_cut_before_its_fields", std::string(kRSSHead) + "<item><guid>g2</guid><title>b", "T", {"g1"}},
        CutCase{"rss_item_cut_in_its_start_tag", std::string(kRSSHead) + "<item", "T", {"g1"}},
        CutCase{"rss_item_cut_in_cdata", std::string(kRSSHead) + "<item><guid>g2</guid><description><![CDATA[<p>half", "T", {"g1"}},
        CutCase{"rss_cut_after_an_item", std::string(kRSSHead) + "<item><guid>g2</guid></item><lastBuildDate>Mon", "T", {"g1", "g2"}, false},
        CutCase{"rss_cut_in_the_channel_title", "<rss version=\"2.0\"><channel><title>Half", "Half", {}, false},
        CutCase{"atom_entry_cut", std::string(kAtomHead) + "<entry><id>e2</id><title>b", "F", {"e1"}},
        CutCase{"atom_entry_cut_in_xhtml", std::string(kAtomHead) +
                    "<entry><id>e2</id><content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"><p>half", "F", {"e1"}},
        CutCase{"rdf_item_cut", std::string(kRDFHead) + "<item><title>b</title><link>https://r.example/", "R", {"https://r.example/1"}},
        CutCase{"rdf_prefixed_item_cut", std::string(kRDFHead) + "<rss:item xmlns:rss=\"http://purl.org/rss/1.0/\"><rss:title>b", "R",
                {"https://r.example/1"}}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST(CutDocuments, AWholeDocumentEndsInsideNoRecord) {
  for (std::string whole : {std::string(kRSSHead) + "</channel></rss>\n", std::string(kAtomHead) + "</feed>",
                            std::string(kRDFHead) + "</rdf:RDF>", std::string(kRSSHead) + "</channel>",
                            std::string(R"({"version":"https://jsonfeed.org/version/1.1","items":[{"id":"1"}]})")})
    EXPECT_FALSE(xml::endsInsideRecord(whole)) << whole;
}

TEST(CutDocuments, ALoneEntryCutOffIsNoDocument) {
  Feed feed;
  feed.URL = "cut.example/entry";
  feed.Type = "atom";
  EXPECT_FALSE(parseFeedDocument("<entry xmlns=\"http://www.w3.org/2005/Atom\"><id>e1</id><title>half", "", feed).has_value());
}

TEST(XMLDecoding, EncodingDeclarationOfUTF8InAnyCase) {
  for (const char* enc : {"UTF-8", "utf-8", "Utf-8"}) {
    std::string body = std::string("<?xml version=\"1.0\" encoding=\"") + enc + "\"?><rss><channel><title>\u00e9</title></channel></rss>";
    auto decoded = decodeRSS(body);
    ASSERT_TRUE(decoded.has_value()) << enc;
    EXPECT_EQ(decoded->Channel.Title, "\u00e9");
  }
  EXPECT_TRUE(decodeRSS("\xEF\xBB\xBF<?xml version=\"1.0\"?><rss><channel/></rss>").has_value());
}

TEST(XMLDecoding, PredefinedEntitiesAndCharacterReferencesAreFineWithADoctype) {
  auto decoded = decodeRSS(R"(<!DOCTYPE rss SYSTEM "http://example.com/rss.dtd"><rss><channel>)"
                           R"(<title>&quot;A&quot; &amp; &apos;B&apos; &#169;</title><item>)"
                           R"(<enclosure url="https://a.example/a.mp3?x=1&amp;y=2"/></item></channel></rss>)");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->Channel.Title, "\"A\" & 'B' \u00a9");
  EXPECT_EQ(decoded->Channel.Items.at(0).Enclosure->URL, "https://a.example/a.mp3?x=1&y=2");
}

TEST(AtomDecoding, RecordsOfTheEntry) {
  auto decoded = decodeAtom(R"(<feed xmlns="http://www.w3.org/2005/Atom"><title type="html">Blog</title>)"
                            R"(<link rel="self" href="https://b.example/atom.xml"/><updated>2024-03-05T10:00:00Z</updated>)"
                            R"(<entry><id>tag:1</id><title>One</title><content type="html">&lt;p&gt;Hi&lt;/p&gt;</content>)"
                            R"(<content>Second</content><author><name>Ann</name><email>a@x</email></author>)"
                            R"(<category term="t1" label="Label"/><category term="t2"/></entry></feed>)");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->Title, "Blog");
  ASSERT_EQ(decoded->Link.size(), 1u);
  EXPECT_EQ(decoded->Link[0].Rel, "self");
  ASSERT_EQ(decoded->Entries.size(), 1u);
  const AtomEntry& e = decoded->Entries[0];
  EXPECT_EQ(e.Content.Value, "Second");
  EXPECT_EQ(e.Content.Type, "html");  // a later content without the attribute keeps it
  EXPECT_EQ(e.Author.Name, "Ann");
  ASSERT_EQ(e.Categories.size(), 2u);
  EXPECT_EQ(e.Categories[0].Label, "Label");
  EXPECT_EQ(e.Categories[1].Term, "t2");
}

// JSON Feed decoding: keys exactly, then without regard to case; types strict.
TEST(JSONDecoding, KeysMatchExactlyThenWithoutCase) {
  auto decoded = decodeJSONFeed(R"({"TITLE":"loose","title":"exact","Home_Page_URL":"https://j.example/",)"
                                R"("items":[{"ID":"1","Url":"https://j.example/1","unknown":{"deep":[1,true,null]}}]})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->Title, "exact");
  EXPECT_EQ(decoded->HomePageURL, "https://j.example/");
  ASSERT_EQ(decoded->Items.size(), 1u);
  EXPECT_EQ(decoded->Items[0].ID, "1");
  EXPECT_EQ(decoded->Items[0].URL, "https://j.example/1");
  // Later duplicates overwrite, whichever spelling they use.
  auto later = decodeJSONFeed(R"({"title":"exact","Title":"later"})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->Title, "later");
}

TEST(JSONDecoding, FoldingTakesTheLongSAndTheKelvinSign) {
  auto decoded = decodeJSONFeed("{\"items\":[{\"\xC5\xBFummary\":\"long s\",\"TAG\xC5\xBF\":[\"x\"]}]}");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->Items.at(0).Summary, "long s");
  EXPECT_THAT(decoded->Items[0].Tags, ElementsAre("x"));
  EXPECT_EQ(decodeJSONFeed("{\"titl\":\"x\",\"title \":\"y\"}")->Title, "");
}

TEST(JSONDecoding, RepeatedArrayDecodesIntoTheElementsThere) {
  auto decoded = decodeJSONFeed(R"({"items":[{"id":"1","title":"one"},{"id":"2"}],"items":[{"id":"A"}]})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  ASSERT_EQ(decoded->Items.size(), 1u);
  EXPECT_EQ(decoded->Items[0].ID, "A");
  EXPECT_EQ(decoded->Items[0].Title, "one");
  auto cleared = decodeJSONFeed(R"({"items":[{"id":"1"}],"items":null})");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->Items.empty());
}

TEST(JSONDecoding, NullLeavesFieldsEmpty) {
  auto decoded = decodeJSONFeed(R"({"title":null,"items":[null,{"id":null,"tags":["a",null],"authors":null}]})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->Title, "");
  ASSERT_EQ(decoded->Items.size(), 2u);
  EXPECT_EQ(decoded->Items[1].ID, "");
  EXPECT_THAT(decoded->Items[1].Tags, ElementsAre("a", ""));
  EXPECT_TRUE(decoded->Items[1].Authors.empty());
  EXPECT_TRUE(decodeJSONFeed("null").has_value());
}

TEST(JSONDecoding, Attachments) {
  auto decoded = decodeJSONFeed(R"({"items":[{"attachments":[{"url":"https://j.example/a.mp3","mime_type":"audio/mpeg",)"
                                R"("size_in_bytes":9007199254740993}]}]})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  ASSERT_EQ(decoded->Items.at(0).Attachments.size(), 1u);
  EXPECT_EQ(decoded->Items[0].Attachments[0].SizeInBytes, 9007199254740993);
  EXPECT_EQ(decoded->Items[0].Attachments[0].MimeType, "audio/mpeg");
}

class JSONFailures : public testing::TestWithParam<FailCase> {};

TEST_P(JSONFailures, FailTheWholeDocument) { EXPECT_FALSE(decodeJSONFeed(GetParam().body).has_value()); }

INSTANTIATE_TEST_SUITE_P(
    Documents, JSONFailures,
    testing::Values(FailCase{"number_id", R"({"items":[{"id":1,"url":"https://j.example/1"}]})"},
                    FailCase{"string_tags", R"({"items":[{"tags":"news"}]})"},
                    FailCase{"number_tag", R"({"items":[{"tags":["news",2]}]})"},
                    FailCase{"fraction_size", R"({"items":[{"attachments":[{"size_in_bytes":1.5}]}]})"},
                    FailCase{"string_size", R"({"items":[{"attachments":[{"size_in_bytes":"15"}]}]})"},
                    FailCase{"size_overflow", R"({"items":[{"attachments":[{"size_in_bytes":9223372036854775808}]}]})"},
                    FailCase{"object_title", R"({"title":{"text":"x"}})"},
                    FailCase{"bool_language", R"({"language":true})"},
                    FailCase{"object_items", R"({"items":{"id":"1"}})"},
                    FailCase{"string_item", R"({"items":["1"]})"},
                    FailCase{"array_authors_element", R"({"items":[{"authors":[["Ann"]]}]})"},
                    FailCase{"array_document", R"([{"title":"x"}])"},
                    FailCase{"malformed", R"({"title":"x",})"},
                    FailCase{"trailing_text", R"({"title":"x"} more)"},
                    FailCase{"byte_order_mark", "\xEF\xBB\xBF{\"title\":\"x\"}"},
                    FailCase{"invalid_utf8", "{\"title\":\"caf\xE9\"}"}, FailCase{"empty", ""}),
    [](const testing::TestParamInfo<FailCase>& info) { return info.param.name; });

}  // namespace
}  // namespace feeds
