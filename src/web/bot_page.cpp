/*
 * Builds the plain-text page that tells site owners how the crawler behaves, and serves it. The
 * user agent, page limit, request limit, delay and contact are read on each call, while figures
 * such as the 30 seconds for Crawl-delay or the one hour without Retry-After are fixed text, which
 * has to be edited when the behaviour changes.
 */
#include "web/bot_page.h"

#include "http/page_policy.h"
#include "common/settings.h"
#include "polite/robots.h"

namespace web {

std::string botPageText(const core::Crawler& c) {
  const common::Settings& s = common::Settings::Get();
  // One token fills the title, the robots.txt promise and the opt-out example, so the three cannot
  // disagree.
  const std::string token = polite::productToken(c.UserAgent);
  return "The " + token + " crawler\n\n"
         "User-Agent: " + c.UserAgent + "\n\n"
         "What it does\n"
         "Sorvane is a news-feed service. Its crawler reads the start page of a site and at most " +
         std::to_string(c.MaxPagesPerHost) +
         " pages linked from it to find RSS, Atom and JSON feeds. When it finds none, it asks for a few\n"
         "well-known feed addresses such as /feed and /rss.xml. It then fetches the feeds it found on a schedule,\n"
         "with conditional requests (If-None-Match, If-Modified-Since).\n\n"
         "What it promises\n"
         "- It reads /robots.txt before crawling a site and obeys the group for \"" + token +
         "\" (or \"*\"), Crawl-delay included (up to 30 seconds).\n"
         "  Feed checks do not consult robots.txt: like any feed reader, it fetches the feeds a site publishes.\n"
         "- It sends at most " + std::to_string(s.hostConnections) +
         " request(s) at a time to a site, crawling, feed checks and pictures together, their starts at least " +
         std::to_string(s.hostDelay.count()) + " ms apart.\n"
         "- A reply of 429 or 503 stops its crawling of the site for the time given in Retry-After\n"
         "  (one hour without it, one day at most).\n\n"
         "How to opt out\n"
         "Add this to your robots.txt:\n\n"
         "User-agent: " + token + "\n"
         "Disallow: /\n\n"
         "Contact\n" + s.botContact + "\n";
}

void handleBotPage(core::Crawler& c, const common::Request&, common::Response& res) {
  // Plain text loads nothing, so the policy can refuse every source.
  common::setPagePolicy(res, "default-src 'none'");
  res.set_content(botPageText(c), "text/plain; charset=utf-8");
}

}  // namespace web
