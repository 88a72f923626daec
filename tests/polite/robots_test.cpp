#include "polite/robots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using polite::parseRobots;
using polite::robotsAllow;

// The example file of RFC 9309, section 5.1.
const char* const kRfcExample = R"(User-Agent: *
Disallow: *.gif$
Disallow: /example/
Allow: /publications/

User-Agent: foobot
Disallow:/
Allow:/example/page.html
Allow:/example/allowed.gif

User-Agent: barbot
User-Agent: bazbot
Disallow: /example/page.html

User-Agent: quxbot

EOF
)";

struct Case {
  std::string robots;
  std::string agent;
  std::string path;
  bool allowed;
};

TEST(Robots, Table) {
  const std::string longest = "User-Agent: foobot\nAllow: /example/page/\nDisallow: /example/page/disallowed.gif\n";
  const std::string encoded = "User-agent: *\nDisallow: /foo/bar?baz=https://foo.bar\nDisallow: /foo/bar/\xE3\x83\x84\n"
                              "Disallow: /enc/%E3%83%84\nDisallow: /foo/bar/%62%61%7A\n";
  const std::string wild = "User-agent: *\nDisallow: /*.php$\nDisallow: /fish*.html\nDisallow: /a/*/c\n"
                           "Disallow: /exact$\nAllow: /fish-ok.html\n";
  const std::vector<Case> cases = {
      // RFC 9309 5.1: a named group, two agents sharing a group, an empty group, the "*" group.
      {kRfcExample, "foobot", "/", false},
      {kRfcExample, "foobot", "/example/page.html", true},
      {kRfcExample, "foobot", "/example/allowed.gif", true},
      {kRfcExample, "foobot", "/example/other.gif", false},
      {kRfcExample, "barbot", "/example/page.html", false},
      {kRfcExample, "bazbot", "/example/page.html", false},
      {kRfcExample, "barbot", "/picture.gif", true},  // a named group replaces "*" entirely
      {kRfcExample, "quxbot", "/example/page.html", true},
      {kRfcExample, "quxbot", "/picture.gif", true},
      {kRfcExample, "otherbot", "/picture.gif", false},
      {kRfcExample, "otherbot", "/picture.gif?x", true},  // "$" anchors at the end
      {kRfcExample, "otherbot", "/example/", false},
      {kRfcExample, "otherbot", "/publications/", true},
      {kRfcExample, "otherbot", "/", true},
      {kRfcExample, "FooBot", "/example/page.html", true},  // agents match without regard to case
      // RFC 9309 5.2: the longest match wins.
      {longest, "foobot", "/example/page/", true},
      {longest, "foobot", "/example/page/disallowed.gif", false},
      // Equally long Allow and Disallow: the less restrictive.
      {"User-agent: *\nDisallow: /page\nAllow: /page\n", "x", "/page", true},
      // Percent-encoding (RFC 9309 2.2.2): raw and encoded forms compare equal.
      {encoded, "x", "/foo/bar?baz=https%3A%2F%2Ffoo.bar", false},
      {encoded, "x", "/foo/bar/%E3%83%84", false},
      {encoded, "x", "/enc/%e3%83%84", false},
      {encoded, "x", "/foo/bar/baz", false},
      {encoded, "x", "/foo/bar/qux", true},
      // Paths are case-sensitive.
      {"User-agent: *\nDisallow: /Private\n", "x", "/private", true},
      {"User-agent: *\nDisallow: /Private\n", "x", "/Private/x", false},
      // Wildcards and the end anchor.
      {wild, "x", "/index.php", false},
      {wild, "x", "/index.php?x=1", true},
      {wild, "x", "/dir/index.php", false},
      {wild, "x", "/fish.html", false},
      {wild, "x", "/fishheads/cat.html", false},
      {wild, "x", "/fish-ok.html", true},
      {wild, "x", "/Fish.html", true},
      {wild, "x", "/a/b/c", false},
      {wild, "x", "/a/c", true},
      {wild, "x", "/exact", false},
      {wild, "x", "/exactly", true},
      // A "*" or "$" written escaped, or a "$" before the end, stands for itself.
      {"User-agent: *\nDisallow: /star%2Aend\n", "x", "/starXend", true},
      {"User-agent: *\nDisallow: /star%2Aend\n", "x", "/star*end", false},
      {"User-agent: *\nDisallow: /price$5\n", "x", "/price$5", false},
      // Comments, CRLF, a byte-order mark, spaces around the colon, keys in any case.
      {"\xEF\xBB\xBFuser-AGENT : x # me\r\nDISALLOW : /a # not /b\r\n", "x", "/a", false},
      {"\xEF\xBB\xBFuser-AGENT : x # me\r\nDISALLOW : /a # not /b\r\n", "x", "/b", true},
      // An empty Disallow allows all; rules before any user-agent line belong to no group.
      {"User-agent: *\nDisallow:\n", "x", "/a", true},
      {"Disallow: /\nUser-agent: *\nDisallow: /b\n", "x", "/a", true},
      // A sitemap line does not end a group; a user-agent line after rules starts a new one.
      {"User-agent: a\nSitemap: https://x/s.xml\nUser-agent: b\nDisallow: /\n", "a", "/x", false},
      {"User-agent: a\nDisallow: /x\nUser-agent: b\nDisallow: /\n", "a", "/y", true},
      // Groups for one agent are merged.
      {"User-agent: a\nDisallow: /x\n\nUser-agent: *\nDisallow: /\n\nUser-agent: a\nDisallow: /y\n", "a", "/y", false},
      // Our product token in a versioned user-agent line; a longer token is another agent.
      {"User-agent: Sorvane/1.0\nDisallow: /\n", "Sorvane", "/", false},
      {"User-agent: Sorvanebot\nDisallow: /\n", "Sorvane", "/", true},
      // robots.txt itself is always allowed; an empty file allows all; a missing path is "/".
      {"User-agent: *\nDisallow: /\n", "x", "/robots.txt", true},
      {"", "x", "/anything", true},
      {"User-agent: *\nDisallow: /$\n", "x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(robotsAllow(parseRobots(c.robots, c.agent), c.path), c.allowed)
        << "agent " << c.agent << ", path " << c.path << " in\n" << c.robots;
  }
}

TEST(Robots, OnlyTheFirst500KiBAreRead) {
  std::string body = "User-agent: *\nDisallow: /early\n";
  while (body.size() < polite::kRobotsMaxBytes - 10) body += "# padding padding padding padding padding\n";
  body += "Disallow: /cut-in-two-by-the-limit\nDisallow: /late\n";
  auto rules = parseRobots(body, "x");
  EXPECT_FALSE(robotsAllow(rules, "/early"));
  EXPECT_TRUE(robotsAllow(rules, "/late"));
  // The rule the limit cuts through is left out, not read as a shorter prefix.
  EXPECT_TRUE(robotsAllow(rules, "/cut"));
}

TEST(Robots, CrawlDelayOfTheChosenGroup) {
  auto rules = parseRobots("User-agent: *\nCrawl-delay: 9\n\nUser-agent: sorvane\nCrawl-delay: 2.5\nDisallow: /x\n", "Sorvane");
  ASSERT_TRUE(rules.crawlDelay);
  EXPECT_EQ(rules.crawlDelay->count(), 2500);
  EXPECT_FALSE(parseRobots("User-agent: *\nCrawl-delay: soon\n", "x").crawlDelay);
}

TEST(Robots, UnreadableFilesRefuseAllButRobotsTxt) {
  auto none = polite::RobotsRules::DisallowAll();
  EXPECT_FALSE(robotsAllow(none, "/"));
  EXPECT_TRUE(robotsAllow(none, "/robots.txt"));
}

TEST(Robots, ProductTokenOfTheUserAgent) {
  EXPECT_EQ(polite::productToken("Sorvane/1.0 (+https://sorvane.com/bot)"), "Sorvane");
  EXPECT_EQ(polite::productToken("my_crawler"), "my_crawler");
}

}  // namespace
