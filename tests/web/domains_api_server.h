#pragma once

#include <gtest/gtest.h>
#include "http/http_message.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "node/crawler.h"
#include "http/running_server.h"
#include "support/database.h"
#include "web/api_domains.h"
#include "http/router.h"

namespace webtest {

struct DomainsReply {
  int status = 0;
  std::string contentType;
  std::string body;
  std::string searchCapped;  // the X-Search-Capped header

  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// The domain and TLD endpoints served by a real local server over the suite's database;
// each test starts from empty tables.
//
// The browsing fixture (loadBrowsingFixture):
//   domain      status feeds_found last_error  feeds: url           type  publish stored items  live items
//   alpha.com   pass   7                       alpha.com/atom       atom  hold    0             0
//                                              alpha.com/rss        rss   pass    2             2   (en, "Alpha News")
//   beta.com    pass   1           timeout     beta.com/feed        NULL  skip    NULL          1
//   quiet.com   skip   0
//   eta.net     pass   1                       eta.net/feed         NULL  hold    5             0
//   plain.net   pass   0
//   delta.org   skip   1                       delta.org/rss        rss   pass    1             0   ("weekly solar
//   digest",
//                                                                                                     check status
//                                                                                                     hold)
//   gamma.org   hold   1                       gamma.org/feed.json  json  NULL    3             1   ("Gamma
//   Solar.Watch",
//                                                                                                     item "Eclipse
//                                                                                                     tonight")
class DomainsApiTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    crawler = std::make_unique<core::Crawler>(db);
    // Handlers take the crawler or only its database.
    auto on = [this](const std::string& path, auto handler) {
      router.handle(path, [this, handler](const common::Request& req, common::Response& res) {
        if constexpr (std::is_invocable_v<decltype(handler), core::Crawler&, const common::Request&, common::Response&>)
          handler(*crawler, req, res);
        else
          handler(*crawler->db, req, res);
      });
    };
    on("/api/allDomains", web::handleAPIAllDomains);
    on("/api/domains", web::handleAPIDomains);
    on("/api/domainsByStatus", web::handleAPIDomainsByStatus);
    on("/api/domainFeeds", web::handleAPIDomainFeeds);
    on("/api/tldDomains", web::handleAPITLDDomains);
    on("/api/tlds", web::handleAPITLDs);
    on("/api/filter", web::handleAPIFilter);
    server = std::make_unique<RunningServer>(router);
  }
  void TearDown() override { server.reset(); }

  // The path is sent exactly as written, query escapes included.
  DomainsReply get(const std::string& path) {
    auto client = server->client();
    auto res = client.Get(path);
    if (!res) {
      ADD_FAILURE() << "no reply to " << path;
      return {};
    }
    return DomainsReply{res->status, res->get_header_value("Content-Type"), res->body,
                        res->get_header_value("X-Search-Capped")};
  }

  void loadBrowsingFixture() {
    exec(
        "INSERT INTO domains (host, tld, status, feeds_found, last_error) VALUES "
        "('alpha', 'com', 'pass', 7, NULL), ('beta', 'com', 'pass', 1, 'timeout'), ('quiet', 'com', 'skip', 0, NULL), "
        "('eta', 'net', 'pass', 1, NULL), ('plain', 'net', 'pass', 0, NULL), "
        "('delta', 'org', 'skip', 1, NULL), ('gamma', 'org', 'hold', 1, NULL)");
    exec(
        "INSERT INTO feeds (url, discovered_at, source_host, tld, type, publish_status, item_count, title, "
        "description, language, status) VALUES "
        "('alpha.com/atom', NOW(), 'alpha.com', 'com', 'atom', 'hold', 0, 'Alpha Comments', NULL, NULL, 'pass'), "
        "('alpha.com/rss', NOW(), 'alpha.com', 'com', 'rss', 'pass', 2, 'Alpha News', 'daily headlines', 'en', "
        "'pass'), "
        "('beta.com/feed', NOW(), 'beta.com', 'com', NULL, 'skip', NULL, NULL, NULL, NULL, 'pass'), "
        "('eta.net/feed', NOW(), 'eta.net', 'net', NULL, 'hold', 5, 'Eta', NULL, NULL, 'pass'), "
        "('delta.org/rss', NOW(), 'delta.org', 'org', 'rss', 'pass', 1, 'Delta', 'weekly solar digest', NULL, 'hold'), "
        "('gamma.org/feed.json', NOW(), 'gamma.org', 'org', 'json', NULL, 3, 'Gamma Solar.Watch', NULL, NULL, 'pass')");
    exec(
        "INSERT INTO items (feed_url, guid, title, discovered_at) VALUES "
        "('alpha.com/rss', 'a1', 'Markets', NOW()), ('alpha.com/rss', 'a2', 'Weather', NOW()), "
        "('beta.com/feed', 'b1', 'Hello', NOW()), ('gamma.org/feed.json', 'g1', 'Eclipse tonight', NOW())");
  }

  std::unique_ptr<core::Crawler> crawler;
  web::Router router;
  std::unique_ptr<RunningServer> server;
};

}  // namespace webtest
