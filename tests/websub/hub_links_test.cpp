/*
 * Gives FindHubLinks a table of feed bodies and response headers and compares the hub and self
 * addresses it returns. A hub in the headers is preferred to one in the document, both link and
 * Link are read as the header's name, and spaces around an address are dropped. Links inside an
 * item, relative addresses and schemes such as ftp are passed over.
 */
#include "websub/hub_links.h"

#include <gtest/gtest.h>

namespace {

TEST(HubLinksTest, FindsTheHubAndSelfInHeadersAndDocuments) {
  const struct {
    std::string name;
    std::string body;
    common::http::Headers headers;
    // The two are found independently: a feed may name a hub and no self, while a single link with
    // rel 'self hub' gives its address to both.
    std::string hub, self;
  } cases[] = {
      {"RSS atom:link",
       R"(<rss xmlns:atom="http://www.w3.org/2005/Atom"><channel><title>T</title>
<atom:link rel="hub" href="https://hub.test/"/><atom:link href="https://site.test/feed" rel="self" type="application/rss+xml"/>
<item><title>x</title></item></channel></rss>)",
       {}, "https://hub.test/", "https://site.test/feed"},
      {"Atom link with single quotes and rel lists",
       R"(<feed xmlns="http://www.w3.org/2005/Atom"><link rel='alternate' href='https://site.test/'/>
<link rel='self hub' href=' https://hub.test/p '/></feed>)",
       {}, "https://hub.test/p", "https://hub.test/p"},
      {"Link header",
       "<rss><channel/></rss>",
       {{"link", R"(<https://hub.test/a>; rel="hub", <https://site.test/f>; rel=self)"}},
       "https://hub.test/a", "https://site.test/f"},
      {"header wins over document",
       R"(<rss><channel><atom:link rel="hub" href="https://doc-hub.test/"/></channel></rss>)",
       {{"Link", R"(<https://header-hub.test/>; rel="hub")"}},
       "https://header-hub.test/", ""},
      {"hub inside an item is no feed's hub",
       R"(<rss><channel><item><atom:link rel="hub" href="https://hub.test/"/></item></channel></rss>)",
       {}, "", ""},
      {"only web addresses",
       R"x(<feed><link rel="hub" href="javascript:alert(1)"/><link rel="hub" href="/relative"/></feed>)x",
       {{"Link", R"(<ftp://hub.test/>; rel="hub")"}}, "", ""},
      {"no hub",
       R"(<feed><link rel="alternate" href="https://site.test/"/><hub href="https://hub.test/"/></feed>)",
       {}, "", ""},
  };
  for (const auto& c : cases) {
    websub::HubLinks links = websub::FindHubLinks(c.body, c.headers);
    EXPECT_EQ(links.hub, c.hub) << c.name;
    EXPECT_EQ(links.self, c.self) << c.name;
  }
}

}  // namespace
