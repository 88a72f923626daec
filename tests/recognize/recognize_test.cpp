#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "recognize/html.h"

namespace recognize {

// Found by gtest through the argument's namespace.
void PrintTo(const simpleFeed& feed, std::ostream* out) { *out << "(" << feed.URL << ", " << feed.Type << ")"; }

namespace {

const std::string kJSONFeed = R"({"version": "https://jsonfeed.org/version/1.1", "title": "News", "items": []})";
const std::string kAtom = R"(<?xml version="1.0" encoding="utf-8"?><feed xmlns="http://www.w3.org/2005/Atom"></feed>)";

TEST(IsFeedContent, TellsFeedsFromTheContentTypeOrTheFirstBytes) {
  const struct {
    std::string body;
    std::string contentType;
    bool want;
  } cases[] = {
      {kAtom, "text/html", true},
      {"<html><body>not json at all</body></html>", "application/json; charset=utf-8", true},
      {"  " + kJSONFeed, "text/plain", true},
      {"", "application/rss+xml", true},
      {"", "application/atom+xml; charset=utf-8", true},
      {"", "text/xml", true},
      {"", "application/feed+json", true},
      {R"(<?xml version="1.0"?><urlset></urlset>)", "application/xml", true},
      {"\r\n\t<?xml version=\"1.0\"?><rss version=\"2.0\"></rss>\n", "", true},
      // RSS 1.0 and prefixed roots, told from the root element.
      {R"(<?xml version="1.0"?><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"/>)",
       "text/html", true},
      {R"(<?xml version="1.0"?><a:feed xmlns:a="http://www.w3.org/2005/Atom"/>)", "text/html", true},
      {"<html></html>", "Application/RSS+XML", false},
      {"<html><head><title>News</title></head></html>", "text/html; charset=utf-8", false},
      {R"(<?xml version="1.0"?><urlset></urlset>)", "text/html", false},
      {R"(<rss version="2.0"></rss>)", "text/html", false},
      {R"({"status": "ok"})", "text/plain", false},
      {R"([{"version": "https://jsonfeed.org/version/1"}])", "text/plain", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isFeedContent(c.body, c.contentType), c.want) << c.contentType << " " << c.body;
}

TEST(DetectFeedType, NamesTheKindOfTheRootElement) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"(<?xml version="1.0"?><rss version="2.0"><channel></channel></rss>)", "rss"},
      {kAtom, "atom"},
      // The root decides, not what the text mentions.
      {"<feed><content>see the <rss> element</content></feed>", "atom"},
      {R"(<feed xmlns="http://www.w3.org/2005/Atom"><content><![CDATA[<rss version="2.0">]]></content></feed>)", "atom"},
      {"<html><p>How to write <rss> by hand</p></html>", "unknown"},
      // Prefixed roots, RSS 1.0 and 0.90, Atom 0.3, a lone Atom entry.
      {R"(<?xml version="1.0"?><!-- c --><a:feed xmlns:a="http://www.w3.org/2005/Atom"></a:feed>)", "atom"},
      {R"(<r:rss xmlns:r="urn:x" version="2.0"/>)", "rss"},
      {R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"><channel/></rdf:RDF>)", "rss"},
      {R"(<feed version="0.3" xmlns="http://purl.org/atom/ns#"></feed>)", "atom"},
      {R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:foaf="http://xmlns.com/foaf/0.1/"/>)", "unknown"},
      {R"(<entry xmlns="http://www.w3.org/2005/Atom"><id>1</id></entry>)", "atom"},
      {R"(<entry><id>not Atom</id></entry>)", "unknown"},
      // A Netscape DOCTYPE, a byte order mark, stray text before the root.
      {"<!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS 0.91//EN\" \"x.dtd\" [<!ENTITY a \"<b>\">]>\n<rss/>", "rss"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><rss/>", "rss"},
      {"Warning: something went wrong\n<?xml version=\"1.0\"?><rss/>", "rss"},
      {"  " + kJSONFeed, "json"},
      {R"({"status": "ok"})", "unknown"},
      {"<html></html>", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectFeedType(c.body), c.want) << c.body;
}

std::vector<simpleFeed> feedLinks(const std::string& html, const std::string& baseURL) {
  ParsedPage page(html);
  return extractFeedLinks(page, baseURL);
}

TEST(ExtractFeedLinks, TakesAlternateLinksOfTheThreeFeedTypesExactly) {
  const std::string root = "https://example.com/";
  const struct {
    std::string link;
    std::vector<simpleFeed> want;
  } cases[] = {
      {R"(<link rel="alternate" type="application/rss+xml" href="/feed.xml">)", {{"https://example.com/feed.xml", "rss"}}},
      {R"(<link rel="alternate" type="application/atom+xml" href="/atom">)", {{"https://example.com/atom", "atom"}}},
      {R"(<link rel="alternate" type="application/feed+json" href="/feed.json">)", {{"https://example.com/feed.json", "json"}}},
      {R"(<LINK REL="alternate" TYPE="application/rss+xml" HREF="/feed.xml">)", {{"https://example.com/feed.xml", "rss"}}},
      {R"(<link rel="alternate" type="application/rss+xml" href="/feed?a=1&amp;b=2">)", {{"https://example.com/feed?a=1&b=2", "rss"}}},
      {R"(<link rel="alternate" type="application/rss+xml">)", {{root, "rss"}}},
      {R"(<link rel="Alternate" type="application/rss+xml" href="/feed.xml">)", {}},
      {R"(<link rel="alternate home" type="application/rss+xml" href="/feed.xml">)", {}},
      {R"(<link rel=" alternate" type="application/rss+xml" href="/feed.xml">)", {}},
      {R"(<link rel="alternate" type="text/xml" href="/feed.xml">)", {}},
      {R"(<link rel="alternate" type="application/rss+xml; charset=utf-8" href="/feed.xml">)", {}},
      {R"(<link rel="alternate" type="Application/RSS+XML" href="/feed.xml">)", {}},
      {R"(<link rel="alternate" href="/feed.xml">)", {}},
      {R"(<link rel="stylesheet" type="application/rss+xml" href="/feed.xml">)", {}},
      {R"(<a rel="alternate" type="application/rss+xml" href="/feed.xml">)", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(feedLinks("<html><head>" + c.link + "</head><body></body></html>", root), c.want) << c.link;
}

TEST(ExtractFeedLinks, ResolvesAgainstThePageAndKeepsOrderAndRepeats) {
  const std::string html = R"(<!doctype html><html><head>
      <link rel="alternate" type="application/atom+xml" href="atom.xml">
      <link rel="alternate" type="application/rss+xml" href="../rss.xml">
    </head><body>
      <link rel="alternate" type="application/feed+json" href="//cdn.example.net/feed.json">
      <link rel="alternate" type="application/atom+xml" href="atom.xml">
    </body></html>)";
  const std::vector<simpleFeed> want = {
      {"https://example.com/blog/atom.xml", "atom"},
      {"https://example.com/rss.xml", "rss"},
      {"https://cdn.example.net/feed.json", "json"},
      {"https://example.com/blog/atom.xml", "atom"},
  };
  EXPECT_EQ(feedLinks(html, "https://example.com/blog/post.html"), want);
}

TEST(ExtractAnchorFeeds, MatchesFeedLikeHrefsAnywhereCaseInsensitively) {
  const struct {
    std::string href;
    bool want;
  } cases[] = {
      {"/blog/feed", true},        {"/blog/feed/", true},      {"/news/rss/", true},
      {"/rss", true},              {"/atom", true},            {"/FEED", true},
      {"/feed/atom/", true},       {"/rss/news.html", true},   {"/atom/latest", true},
      {"?format=RSS", true},       {"/?format=atom", true},    {"data.XML", true},
      {"/index.rss", true},        {"/posts.atom", true},      {"/sitemap.xml", true},
      {"/?feed=rss2", true},       {"/?p=1&amp;feed=atom", true},  {"http://other.org/rss", true},
      {"/feedback", false},        {"/rssreader", false},      {"/atomic", false},
      {"/feeds", false},           {"/rss.html", false},       {"/news", false},
      {"/?x=feed", false},         {"/feed=1", false},         {"/about#feed", false},
      {"/format=rss", false},      {"", false},
  };
  for (const auto& c : cases) {
    ParsedPage page("<p><a href=\"" + c.href + "\">link</a></p>");
    std::vector<simpleFeed> found = extractAnchorFeeds(page, "https://example.com/blog/");
    EXPECT_EQ(found.size(), c.want ? 1u : 0u) << c.href;
    for (const auto& feed : found) EXPECT_EQ(feed.Type, "unknown") << c.href;
  }
}

TEST(ExtractAnchorFeeds, ResolvesAndKeepsOrderAndRepeatsOfAnchorsOnly) {
  ParsedPage page(R"(<html><head><link rel="alternate" href="/head.rss"></head><body>
      <a href="./feed/">blog feed</a><area href="/map.rss"><a>no address</a>
      <div><a href="/comments/rss">comments</a></div>
      <a href="?a=1&amp;feed=atom">atom</a><a href="./feed/">again</a>
    </body></html>)");
  const std::vector<simpleFeed> want = {
      {"https://example.com/blog/feed/", "unknown"},
      {"https://example.com/comments/rss", "unknown"},
      {"https://example.com/blog/post?a=1&feed=atom", "unknown"},
      {"https://example.com/blog/feed/", "unknown"},
  };
  EXPECT_EQ(extractAnchorFeeds(page, "https://example.com/blog/post"), want);
}

TEST(ExtractLinks, ReturnsEveryAnchorInDocumentOrderUnfiltered) {
  ParsedPage page(R"(<html><body>
      <a href="/about">about</a>
      <ul><li><a href="posts/1.html">one</a><li><a href="../up">up</a></ul>
      <a name="anchor-without-href">x</a>
      <a href="#top">top</a><a href="mailto:editor@example.com">mail</a>
      <a href="https://other.org/">other</a><a href="/about">about again</a>
      <template><a href="/in-template">t</a></template>
      <a href="/my page.html">spaced</a>
    </body></html>)");
  const std::vector<std::string> want = {
      "http://example.com/about",
      "http://example.com/blog/posts/1.html",
      "http://example.com/up",
      "http://example.com/blog/index.html#top",
      "mailto:editor@example.com",
      "https://other.org/",
      "http://example.com/about",
      "http://example.com/in-template",
      "http://example.com/my%20page.html",
  };
  EXPECT_EQ(extractLinks(page, "http://example.com/blog/index.html"), want);
}

TEST(ExtractLinks, SurvivesMalformedMarkup) {
  // Unclosed and stray tags, an anchor inside a table row, and a last tag cut off by the
  // end of the input, which drops it.
  ParsedPage page(
      "<p><a href=/one>one<p><a href='/two'>two</div></span><table><a href=\"/three\"><tr><td>"
      "<a href=/four>four<td><a href=\"/five\"");
  const std::vector<std::string> want = {
      "https://example.com/one",
      "https://example.com/two",
      "https://example.com/three",
      "https://example.com/four",
  };
  EXPECT_EQ(extractLinks(page, "https://example.com/"), want);
}

TEST(ParsedPage, ServesAllExtractorsFromOneParse) {
  ParsedPage page(R"(<head><link rel="alternate" type="application/rss+xml" href="/feed.xml"></head>
      <body><a href="/rss">rss</a><a href="/post">post</a></body>)");
  const std::string base = "https://example.com/";
  EXPECT_EQ(extractFeedLinks(page, base), (std::vector<simpleFeed>{{"https://example.com/feed.xml", "rss"}}));
  EXPECT_EQ(extractAnchorFeeds(page, base), (std::vector<simpleFeed>{{"https://example.com/rss", "unknown"}}));
  EXPECT_EQ(extractLinks(page, base), (std::vector<std::string>{"https://example.com/rss", "https://example.com/post"}));
}

}  // namespace
}  // namespace recognize
