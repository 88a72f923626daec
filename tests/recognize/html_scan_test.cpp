#include "recognize/html_scan.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "recognize/html.h"

namespace recognize {
namespace {

// "name attr=value ..." for each scanned tag.
std::vector<std::string> scanned(std::string_view html) {
  std::vector<std::string> out;
  for (const StartTag& tag : scanStartTags(html, {"a", "link"})) {
    std::string line = tag.name;
    for (const auto& [name, value] : tag.attributes) line += " " + name + "=" + value;
    out.push_back(line);
  }
  return out;
}

TEST(ScanStartTags, ReadsTagsByTheTokenizerRules) {
  const struct {
    std::string html;
    std::vector<std::string> want;
  } cases[] = {
      {R"(<A HREF="/x" Rel=alternate>)", {"a href=/x rel=alternate"}},
      {R"(<a href='/x' href="/y">)", {"a href=/x"}},  // a repeated attribute is dropped
      {R"(<a href=/x?a=1&amp;b=2&#38;c=&#x33;&copy;>)", {"a href=/x?a=1&b=2&c=3\u00a9"}},
      {R"(<a href="/x?a&copy=1&notanentity;">)", {"a href=/x?a&copy=1&notanentity;"}},
      {R"(<a href="/x&#0;&#xD800;&#99999999999;">)", {"a href=/x\ufffd\ufffd\ufffd"}},
      {R"(<a/href="/x"/>)", {"a href=/x"}},
      {R"(<a href = "/x" download>)", {"a href=/x download="}},
      {R"(<a title="a>b" href=/x>)", {"a title=a>b href=/x"}},
      {R"(<!-- <a href=/hidden> --><a href=/shown>)", {"a href=/shown"}},
      {R"(<!--><a href=/after-empty-comment>)", {"a href=/after-empty-comment"}},
      {R"(<!DOCTYPE html><?php <a href=/pi> ?><a href=/x>)", {"a href=/x"}},
      {R"(<script>var s = "<a href=/in-script>";</script><a href=/x>)", {"a href=/x"}},
      {R"(<style>a{}</STYLE ><a href=/x>)", {"a href=/x"}},
      {R"(<textarea><a href=/in-textarea></textarea><a href=/x>)", {"a href=/x"}},
      {R"(<title><link href=/t></title><link rel=alternate href=/x>)", {"link rel=alternate href=/x"}},
      {R"(<noscript><a href=/no-js></noscript>)", {"a href=/no-js"}},
      {R"(</a href="/end-tag>"><a href=/x>)", {"a href=/x"}},
      {R"(<abbr><area href=/area><a href=/x>)", {"a href=/x"}},
      {R"(< a href=/text><a href=/x>)", {"a href=/x"}},
      {R"(<a href="/cut)", {}},
      {R"(<a href=/cut)", {}},
      {R"(<plaintext><a href=/x>)", {}},
      {R"(<script><a href=/never-closed>)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scanned(c.html), c.want) << c.html;
}

// CPU seconds of this thread, so that other work on the machine does not count.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU time of scanning a page and taking all three lists from it.
double secondsToExtract(const std::string& html) {
  double start = threadSeconds();
  ParsedPage page(html);
  auto links = extractLinks(page, "https://example.com/");
  auto feeds = extractFeedLinks(page, "https://example.com/");
  auto anchors = extractAnchorFeeds(page, "https://example.com/");
  EXPECT_FALSE(links.empty());
  return threadSeconds() - start;
}

TEST(ScanStartTags, DeepNestingIsScannedInLinearTime) {
  // 1,500,000 nested divs (7.5 MB), a link at the bottom.
  constexpr int kDepth = 1500000;
  std::string html;
  html.reserve(kDepth * 11 + 100);
  for (int i = 0; i < kDepth; ++i) html += "<div>";
  html += R"(<a href="/deep">deep</a><link rel="alternate" type="application/rss+xml" href="/feed.xml">)";
  for (int i = 0; i < kDepth; ++i) html += "</div>";
  EXPECT_LT(secondsToExtract(html), 1.0);
  ParsedPage page(html);
  EXPECT_EQ(extractLinks(page, "https://example.com/"), std::vector<std::string>{"https://example.com/deep"});
}

TEST(ScanStartTags, TenMiBOfRandomTagsIsScannedInUnderASecond) {
  const char* const names[] = {"a", "b", "div", "table", "td", "tr", "p", "li", "ul", "span", "i", "em", "font",
                               "select", "option", "form", "svg", "math", "template", "frameset", "nobr"};
  std::mt19937 random(12);
  std::string html;
  while (html.size() < (std::size_t(10) << 20)) {
    const char* name = names[random() % std::size(names)];
    switch (random() % 16) {
      case 0: html += std::string("<a href=\"/p") + std::to_string(random() % 1000) + "\">"; break;
      case 1: case 2: case 3: case 4: case 5: html += std::string("</") + name + ">"; break;
      default: html += std::string("<") + name + " class=x>"; break;
    }
  }
  EXPECT_LT(secondsToExtract(html), 1.0);
}

}  // namespace
}  // namespace recognize
