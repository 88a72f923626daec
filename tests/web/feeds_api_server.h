#pragma once

#include <gtest/gtest.h>
#include "http/http_message.h"

#include <memory>
#include <string>

#include "node/crawler.h"
#include "http/running_server.h"
#include "support/database.h"
#include "web/api_feeds.h"
#include "http/router.h"

namespace webtest {

// A reply as a client of the API sees it.
struct ApiReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// The feed endpoints served by a real local server over the suite's database; each test
// starts from empty tables.
class FeedsApiTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    crawler = std::make_unique<core::Crawler>(db);
    auto on = [this](const std::string& path, void (*handler)(core::Crawler&, const common::Request&, common::Response&)) {
      router.handle(path, [this, handler](const common::Request& req, common::Response& res) { handler(*crawler, req, res); });
    };
    on("/api/feedInfo", web::handleAPIFeedInfo);
    on("/api/feedItems", web::handleAPIFeedItems);
    on("/api/checkFeed", web::handleAPICheckFeed);
    auto onDB = [this](const std::string& path, void (*handler)(storage::DB&, const common::Request&, common::Response&)) {
      router.handle(path, [this, handler](const common::Request& req, common::Response& res) { handler(*db, req, res); });
    };
    onDB("/api/feedsByStatus", web::handleAPIFeedsByStatus);
    onDB("/api/feeds", web::handleAPIFeeds);
    onDB("/api/languages", web::handleAPILanguages);
    server = std::make_unique<RunningServer>(router);
  }
  void TearDown() override { server.reset(); }

  // The path is sent exactly as written (query escapes included).
  ApiReply get(const std::string& path) {
    auto client = server->client();
    client.set_read_timeout(60);
    auto res = client.Get(path);
    if (!res) {
      ADD_FAILURE() << "no reply to " << path;
      return {};
    }
    return ApiReply{res->status, res->get_header_value("Content-Type"), res->body};
  }

  std::unique_ptr<core::Crawler> crawler;
  web::Router router;
  std::unique_ptr<RunningServer> server;
};

}  // namespace webtest
