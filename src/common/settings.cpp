/*
 * Builds the shared settings from environment variables, putting a default in place of what is
 * unset or unusable. FromEnvironment reads each variable through small helpers that settle what
 * counts as a valid text, list, size or switch, and Get keeps one result for the whole process.
 * Several defaults are composed from the service domain, so that value is read before the others.
 */
#include "common/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/settings_file.h"

namespace common {

namespace {

std::string envOr(const char* name, std::string fallback) {
  std::string value = Env(name);
  return value.empty() ? fallback : value;
}

// Splits at commas, trims spaces and tabs around each piece and drops blank ones: "a, ,b" gives a
// and b, and an empty text gives an empty list.
std::vector<std::string> listOf(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    // Treating the end of the text as a comma puts start one past the size afterwards, which ends
    // the loop; npos + 1 would wrap to 0 and start over.
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
    start = comma + 1;
  }
  return out;
}

std::size_t sizeOr(const char* name, std::size_t fallback) {
  std::string value = Env(name);
  if (value.empty()) return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  // The number must reach the end of the text, so "10k" gives the fallback, and so does 0.
  return (end && *end == '\0' && n > 0) ? std::size_t(n) : fallback;
}

bool switchedOn(std::string value) {
  // The cast is needed because tolower is undefined for negative char values other than EOF.
  for (char& ch : value) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

// Like sizeOr, but 0 is a value (no gap at all).
std::size_t countOr(const char* name, std::size_t fallback) {
  std::string value = Env(name);
  if (value.empty()) return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  // A minus as the first character is refused because strtoull accepts it and wraps, turning -1
  // into the largest value.
  return (end && *end == '\0' && value[0] != '-') ? std::size_t(n) : fallback;
}

}  // namespace

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // A std::string must not be built from a null pointer, so an unset variable becomes an empty
  // text, the same as one set to nothing.
  return value ? std::string(value) : std::string();
}

std::string Settings::localhostVariant(const std::string& host) {
  size_t dot = host.rfind('.');
  // A name without a dot has no label to keep in front, so it becomes plain localhost.
  if (dot == std::string::npos) return "localhost";
  return host.substr(0, dot) + ".localhost";
}

Settings Settings::FromEnvironment() {
  Settings s;
  // Must come first: with SERVICE_DOMAIN set to example.org, the short-link host defaults to
  // url.example.org and the dashboard to dashboard.example.org.
  s.serviceDomain = envOr("SERVICE_DOMAIN", "sorvane.com");
  s.shortLinkHost = envOr("SHORT_LINK_HOST", "url." + s.serviceDomain);
  s.dashboardHost = envOr("DASHBOARD_HOST", "dashboard." + s.serviceDomain);
  s.defaultPdsUrl = envOr("DEFAULT_PDS_URL", "https://pds." + s.serviceDomain);
  s.tldListUrl = envOr("TLD_LIST_URL", "https://data.iana.org/TLD/tlds-alpha-by-domain.txt");
  s.faviconServiceUrl = envOr("FAVICON_SERVICE_URL", "https://www.google.com/s2/favicons?domain={host}&sz=128");
  s.handleResolverHost = envOr("HANDLE_RESOLVER_HOST", "bsky.social");
  s.plcDirectoryHost = envOr("PLC_DIRECTORY_HOST", "plc.directory");
  s.bskyProfileUrl = envOr("BSKY_PROFILE_URL", "https://bsky.app/profile/");
  s.dashboardAllowedHandles = listOf(Setting("DASHBOARD_ALLOWED_HANDLES", kOAuthFile));
  s.seedHosts = listOf(envOr("SEED_HOSTS", "blog." + s.serviceDomain + "," + s.serviceDomain));
  s.defaultHandleDomain = envOr("DEFAULT_HANDLE_DOMAIN", "bsky.social");
  s.discussionSiteHost = envOr("DISCUSSION_SITE_HOST", "news.ycombinator.com");
  s.imageServerHost = envOr("IMAGE_SERVER_HOST", "ichef.bbci.co.uk");
  // The default is 10 MiB, 10485760 bytes. The variable itself is given in plain bytes, as sizeOr
  // takes no unit suffix.
  s.maxPageBytes = sizeOr("MAX_PAGE_BYTES", std::size_t(10) << 20);
  s.maxFeedBytes = sizeOr("MAX_FEED_BYTES", std::size_t(50) << 20);
  s.metricsAddr = envOr("METRICS_ADDR", "127.0.0.1:9321");
  s.logTimestamps = switchedOn(Env("LOG_TIMESTAMPS"));
  s.bodyBudgetBytes = sizeOr("BODY_BUDGET_BYTES", std::size_t(512) << 20);
  s.feedRetryMinSeconds = sizeOr("FEED_RETRY_MIN_SECONDS", 900);
  s.feedRetryMaxSeconds = sizeOr("FEED_RETRY_MAX_SECONDS", 86400);
  s.feedDeadAfterDays = sizeOr("FEED_DEAD_AFTER_DAYS", 30);
  s.feedNotModifiedMaxSeconds = sizeOr("FEED_NOT_MODIFIED_MAX_SECONDS", 86400);
  s.maxItemsPerFeed = sizeOr("MAX_ITEMS_PER_FEED", 1000);
  s.userAgent = envOr("USER_AGENT", "Sorvane/1.0 (+https://" + s.serviceDomain + "/bot)");
  s.botContact = envOr("BOT_CONTACT", "crawler@" + s.serviceDomain);
  // The lower bound applies after the narrowing to int, where a huge number can turn zero or
  // negative.
  s.hostConnections = std::max(1, int(sizeOr("HOST_CONNECTIONS", 2)));
  // Read with countOr so that 0 can switch the gap off; sizeOr would turn it back into 250.
  s.hostDelay = std::chrono::milliseconds(countOr("HOST_DELAY_MS", 250));
  // The budgets of old, apart for crawling and checking, would now be ignored without a word.
  for (const char* old : {"CRAWL_HOST_CONNECTIONS", "CHECK_HOST_CONNECTIONS", "CRAWL_HOST_DELAY_MS", "CHECK_HOST_DELAY_MS"})
    if (!Env(old).empty())
      std::printf("Warning: %s is no longer read; HOST_CONNECTIONS and HOST_DELAY_MS set the budget of every loop at a site\n", old);
  s.crawlConcurrency = std::max<std::size_t>(1, sizeOr("CRAWL_CONCURRENCY", 2000));
  s.checkConcurrency = std::max<std::size_t>(1, sizeOr("CHECK_CONCURRENCY", 1000));
  s.importLeadDomains = int64_t(std::max<std::size_t>(1, sizeOr("IMPORT_LEAD_DOMAINS", 100000)));
  s.webMaxHeadBytes = sizeOr("WEB_MAX_HEAD_BYTES", std::size_t(64) << 10);
  s.webMaxHeaderLines = sizeOr("WEB_MAX_HEADER_LINES", 100);
  s.webMaxBodyBytes = sizeOr("WEB_MAX_BODY_BYTES", std::size_t(1) << 20);
  s.webHeadSeconds = sizeOr("WEB_HEAD_SECONDS", 10);
  s.webIdleSeconds = sizeOr("WEB_IDLE_SECONDS", 30);
  s.webMaxConnections = sizeOr("WEB_MAX_CONNECTIONS", 10000);
  s.webMaxClientConnections = sizeOr("WEB_MAX_CLIENT_CONNECTIONS", 256);
  s.nodeRoles = listOf(envOr("NODE_ROLES", "web,crawl,check,publish,maintenance"));
  s.claimLease = std::chrono::seconds(sizeOr("CLAIM_LEASE_SECONDS", 300));
  s.lockRetry = std::chrono::seconds(sizeOr("LOCK_RETRY_SECONDS", 15));
  // These have no default: when unset, the lists and the path stay empty.
  s.httpConnectTo = listOf(Env("HTTP_CONNECT_TO"));
  s.httpCaFile = Env("HTTP_CA_FILE");
  s.httpAllowAddresses = listOf(Env("HTTP_ALLOW_ADDRESSES"));
  return s;
}

const Settings& Settings::Get() {
  // Read once, on the first call; changes to the environment after that have no effect here.
  static const Settings settings = FromEnvironment();
  return settings;
}

}  // namespace common
