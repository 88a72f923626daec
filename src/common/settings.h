#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace common {

// Deployment settings that several subsystems share, read from the environment once (the
// allowed handles also from oauth.env). An empty variable counts as unset. Each value is
// listed with its default in the README.
struct Settings {
  std::string serviceDomain;          // SERVICE_DOMAIN
  std::string shortLinkHost;          // SHORT_LINK_HOST
  std::string dashboardHost;          // DASHBOARD_HOST
  std::string defaultPdsUrl;          // DEFAULT_PDS_URL
  std::string tldListUrl;             // TLD_LIST_URL
  std::string faviconServiceUrl;      // FAVICON_SERVICE_URL, "{host}" is replaced by the host name
  std::string handleResolverHost;     // HANDLE_RESOLVER_HOST
  std::string plcDirectoryHost;       // PLC_DIRECTORY_HOST
  std::string bskyProfileUrl;         // BSKY_PROFILE_URL, the handle is appended
  std::vector<std::string> dashboardAllowedHandles;  // DASHBOARD_ALLOWED_HANDLES: none, nobody signs in
  std::vector<std::string> seedHosts;                // SEED_HOSTS
  std::string defaultHandleDomain;    // DEFAULT_HANDLE_DOMAIN
  std::string discussionSiteHost;     // DISCUSSION_SITE_HOST
  std::string imageServerHost;        // IMAGE_SERVER_HOST
  std::size_t maxPageBytes = 0;       // MAX_PAGE_BYTES
  std::size_t maxFeedBytes = 0;       // MAX_FEED_BYTES
  std::string metricsAddr;            // METRICS_ADDR, host:port of the metrics listener
  bool logTimestamps = false;         // LOG_TIMESTAMPS: 1, true, yes or on
  std::size_t bodyBudgetBytes = 0;    // BODY_BUDGET_BYTES: all response bodies in flight together
  std::size_t feedRetryMinSeconds = 0;         // FEED_RETRY_MIN_SECONDS: gap after a feed's first failure
  std::size_t feedRetryMaxSeconds = 0;         // FEED_RETRY_MAX_SECONDS: the longest gap between failures
  std::size_t feedDeadAfterDays = 0;           // FEED_DEAD_AFTER_DAYS: failures only, then dead
  std::size_t feedNotModifiedMaxSeconds = 0;   // FEED_NOT_MODIFIED_MAX_SECONDS: longest gap without news
  std::size_t maxItemsPerFeed = 0;             // MAX_ITEMS_PER_FEED: items kept of one document
  std::string userAgent;              // USER_AGENT, sent on every outgoing request
  std::string botContact;             // BOT_CONTACT, named on the /bot page
  // The budget of every loop together at one site.
  int hostConnections = 0;                 // HOST_CONNECTIONS: requests in flight
  std::chrono::milliseconds hostDelay{0};  // HOST_DELAY_MS: least gap between two starts
  std::size_t crawlConcurrency = 0;   // CRAWL_CONCURRENCY: domains checked or crawled at once
  std::size_t checkConcurrency = 0;   // CHECK_CONCURRENCY: feeds checked at once by the loop
  int64_t importLeadDomains = 0;      // IMPORT_LEAD_DOMAINS: imported domains awaiting their first check
  // Limits of the web listener.
  std::size_t webMaxHeadBytes = 0;        // WEB_MAX_HEAD_BYTES, request line and headers
  std::size_t webMaxHeaderLines = 0;      // WEB_MAX_HEADER_LINES
  std::size_t webMaxBodyBytes = 0;        // WEB_MAX_BODY_BYTES
  std::size_t webHeadSeconds = 0;         // WEB_HEAD_SECONDS, to receive a request head
  std::size_t webIdleSeconds = 0;         // WEB_IDLE_SECONDS, a kept-alive connection's silence
  std::size_t webMaxConnections = 0;      // WEB_MAX_CONNECTIONS
  std::size_t webMaxClientConnections = 0;  // WEB_MAX_CLIENT_CONNECTIONS, per client address
  // Several nodes on one database.
  std::vector<std::string> nodeRoles;     // NODE_ROLES: what this node runs (web, crawl, check, publish, maintenance)
  std::chrono::seconds claimLease{0};     // CLAIM_LEASE_SECONDS: a claimed domain, feed or item returns after it
  std::chrono::seconds lockRetry{0};      // LOCK_RETRY_SECONDS: how often a free singleton task's lock is tried

  // For tests: curl connect-to rules HOST:PORT:ADDRESS:PORT applied to every outgoing
  // request (HTTP_CONNECT_TO, comma-separated), an extra trusted CA (HTTP_CA_FILE), and the
  // addresses or ranges ("127.0.0.1", "127.0.0.0/8") the destination guard lets requests
  // reach although they are not public (HTTP_ALLOW_ADDRESSES, comma-separated).
  std::vector<std::string> httpConnectTo;
  std::string httpCaFile;
  std::vector<std::string> httpAllowAddresses;

  std::string shortLinkHostLocal() const { return localhostVariant(shortLinkHost); }
  std::string dashboardHostLocal() const { return localhostVariant(dashboardHost); }
  std::string serviceDomainLocal() const { return localhostVariant(serviceDomain); }

  // The same name with its last label replaced by "localhost" (url.example.com → url.example.localhost).
  static std::string localhostVariant(const std::string& host);

  static Settings FromEnvironment();
  // The process-wide settings, read from the environment on first use.
  static const Settings& Get();
};

// The value of an environment variable; empty when unset.
std::string Env(const char* name);

}  // namespace common
