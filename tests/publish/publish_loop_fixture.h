#pragma once

// A publish loop against a real database and a scripted local PDS that records every request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "node/crawler.h"
#include "pds/pds_settings.h"
#include "publish/publish_loop.h"
#include "support/database.h"
#include "support/pds_fake.h"

namespace publish::loop_fixture {

using support::Handler;
using support::JsonReply;
using support::Reply;
using support::ServedRequest;

inline const std::string kAdminPassword = "admin-SECRET";
inline const std::string kFeedPassword = "feed-SECRET";

inline std::string sessionReply(const std::string& did, const std::string& handle) {
  return R"({"did":")" + did + R"(","handle":")" + handle + R"(","accessJwt":"access-)" + did +
         R"(","refreshJwt":"refresh"})";
}

// The post records in the order the PDS received them.
inline std::vector<nlohmann::json> postedRecords(const support::PdsFake& pds) {
  std::vector<nlohmann::json> records;
  for (const ServedRequest& r : pds.calls("com.atproto.repo.createRecord"))
    records.push_back(nlohmann::json::parse(r.body));
  return records;
}

class PublishLoopTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    loop.pause = std::chrono::milliseconds(0);
    loop.firstRetry = std::chrono::milliseconds(0);  // a failing feed comes back in the next cycle
    scriptPds();
  }

  void scriptPds() {
    // Every account signs in with a DID named after its handle; posts land at their record key.
    pds.answer("com.atproto.server.createSession", [](const ServedRequest& r, Reply& out) {
      const std::string handle = nlohmann::json::parse(r.body)["identifier"];
      out = JsonReply(200, sessionReply("did:plc:" + handle.substr(0, handle.find('.')), handle));
    });
    pds.answer("com.atproto.repo.createRecord", [](const ServedRequest& r, Reply& out) {
      const auto body = nlohmann::json::parse(r.body);
      out = JsonReply(200, R"({"uri":"at://)" + body["repo"].get<std::string>() + "/app.bsky.feed.post/" +
                               body["rkey"].get<std::string>() + R"(","cid":"bafy"})");
    });
  }

  std::string run(auto&& body) {
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
  }

  std::optional<std::string> publishedUri(int64_t id) {
    std::optional<std::string> uri;
    std::optional<common::Time> at;
    EXPECT_TRUE(db->QueryRow("SELECT published_uri, published_at FROM items WHERE id = $1", (long long)id).Scan(&uri, &at));
    EXPECT_EQ(uri.has_value(), at.has_value());
    return uri;
  }

  core::Crawler crawler{db};
  support::PdsFake pds;
  PublishLoop loop{crawler, PdsSettings{pds.url(), kAdminPassword, kFeedPassword}};
};

}  // namespace publish::loop_fixture
