/*
 * Lets tests call the publishing endpoints over HTTP and check the reply, the stored rows and the
 * printed lines together. SetUp binds each handler to the test's crawler and starts the server;
 * get and post go through answerOf, which captures the output during the request and checks the
 * headers that go with the status, and getJson and postJson parse the body. The environment and
 * the working folder belong to the whole process, so these tests must not run in parallel threads
 * of one process, and TearDown puts the folder back.
 */
#pragma once

// The publishing endpoints served by a real local server over a real database, with the PDS
// settings cleared and an empty working folder (no pds.env) for every test.
#include <gtest/gtest.h>
#include "http/http_message.h"
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/settings.h"
#include "node/crawler.h"
#include "publish/publish_rows.h"
#include "http/running_server.h"
#include "support/database.h"
#include "support/printed.h"
#include "support/local_web.h"
#include "support/paths.h"
#include "support/pds_fake.h"
#include "web/api_publish.h"
#include "http/router.h"

namespace webtest {

// Every request for port 80 or 443 of any host (site icons, the favicon service, the default
// PDS endpoints) reaches these local servers.
inline support::LocalWeb* const localWeb = support::LocalWebFor();

class PublishApiTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    // Must be read before the change of folder below, as TearDown returns to it.
    previous = std::filesystem::current_path();
    dir = support::MakeTempDir("sorvane-publish-api");
    std::filesystem::current_path(dir);
    for (const char* name : kVariables) unsetenv(name);
    localWeb->https->reset();
    localWeb->http->reset();
    using Endpoint = void (*)(core::Crawler&, const common::Request&, common::Response&);
    // The router knows only the paths listed here, so a test of another endpoint needs its row
    // added first.
    const std::pair<const char*, Endpoint> endpoints[] = {
        {"/api/enablePublish", web::handleAPIEnablePublish},
        {"/api/disablePublish", web::handleAPIDisablePublish},
        {"/api/publishEnabled", web::handleAPIPublishEnabled},
        {"/api/publishDenied", web::handleAPIPublishDenied},
        {"/api/publishCandidates", web::handleAPIPublishCandidates},
        {"/api/setPublishStatus", web::handleAPISetPublishStatus},
        {"/api/unpublishedItems", web::handleAPIUnpublishedItems},
        {"/api/testPublish", web::handleAPITestPublish},
        {"/api/deriveHandle", web::handleAPIDeriveHandle},
        {"/api/publishFeed", web::handleAPIPublishFeed},
        {"/api/createAccount", web::handleAPICreateAccount},
        {"/api/publishFeedFull", web::handleAPIPublishFeedFull},
        {"/api/updateProfile", web::handleAPIUpdateProfile},
        {"/api/resetAllPublishing", web::handleAPIResetAllPublishing},
        {"/api/refreshProfiles", web::handleAPIRefreshProfiles},
        {"/api/pdsHosts", web::handleAPIPdsHosts},
    };
    // The endpoint is copied into the lambda because the loop variable is gone when a request
    // arrives. The captured this stays valid because the server is destroyed before the fixture.
    for (auto [path, endpoint] : endpoints)
      router.handle(path, [this, endpoint](const common::Request& req, common::Response& res) {
        endpoint(crawler, req, res);
      });
    server = std::make_unique<RunningServer>(router);
  }
  void TearDown() override {
    // The server goes first, since its handlers use the crawler, the environment and the working
    // folder; the folder is then left before it is deleted.
    server.reset();
    for (const char* name : kVariables) unsetenv(name);
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
  }

  // The PDS settings the status changes read; an empty value is left unset.
  static void configure(const std::string& host, const std::string& admin, const std::string& feed) {
    // Sets three of the five variables in kVariables; the two DIRECTORY_ ones are left as they
    // are. Each call replaces all three, so a value from an earlier call in the same test does not
    // linger.
    for (auto [name, value] : {std::pair{"PDS_HOST", host}, {"PDS_ADMIN_PASSWORD", admin}, {"FEED_PASSWORD", feed}}) {
      if (value.empty()) {
        unsetenv(name);
      } else {
        setenv(name, value.c_str(), 1);
      }
    }
  }

  // A status of 0 means that no reply arrived.
  struct Answer {
    int status = 0;
    std::string contentType{};
    std::string body{};
    std::string out{};  // what the handler printed meanwhile
  };

  // GETs target (path and query, sent as written) and records what the service printed.
  Answer get(const std::string& target) {
    return answerOf(target, [&] { return server->client().Get(target); });
  }
  // POSTs form (application/x-www-form-urlencoded, sent as written) to target, the way
  // passwords are sent; records what the service printed.
  Answer post(const std::string& target, const std::string& form) {
    return answerOf(target, [&] { return server->client().Post(target, form, "application/x-www-form-urlencoded"); });
  }
  // Common path of get and post: send performs the request and returns its result.
  template <class Send>
  Answer answerOf(const std::string& target, Send send) {
    // Filled inside the lambda that printedBy runs, so it may be read only after the capture has
    // ended.
    std::optional<httplib::Result> response;
    Answer answer{.out = support::printedBy([&] { response.emplace(send()); })};
    httplib::Result& reply = *response;
    EXPECT_TRUE(reply) << target;
    // Without a reply there are no fields to read; the test is already marked failed, and the
    // caller still gets the printed text.
    if (!reply) return answer;
    answer.status = reply->status;
    answer.contentType = reply->get_header_value("Content-Type");
    answer.body = reply->body;
    // Any status but 200, even another success, is held to the plain-text error form.
    if (answer.status != 200) {
      EXPECT_EQ(answer.contentType, "text/plain; charset=utf-8") << target;
      EXPECT_EQ(reply->get_header_value("X-Content-Type-Options"), "nosniff") << target;
    } else {
      EXPECT_EQ(answer.contentType, "application/json") << target;
    }
    return answer;
  }

  // The body of a successful JSON reply.
  nlohmann::json getJson(const std::string& target) { return jsonOf(target, get(target)); }
  nlohmann::json postJson(const std::string& target, const std::string& form) {
    return jsonOf(target, post(target, form));
  }
  // The parse does not throw: a body that is not JSON gives a discarded value, and since a wrong
  // status does not stop the test either, callers may receive one.
  static nlohmann::json jsonOf(const std::string& target, const Answer& answer) {
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    return nlohmann::json::parse(answer.body, nullptr, false);
  }

  // Reads one value as text. An empty optional means SQL NULL; a failed query, or one without a
  // row, gives the same but also fails the test.
  std::optional<std::string> column(const std::string& sql) {
    std::optional<std::string> value;
    auto read = db->QueryRow(sql).Scan(&value);
    EXPECT_TRUE(read) << sql << ": " << (read ? "" : read.error().message);
    return value;
  }

  static std::string domain() { return common::Settings::Get().serviceDomain; }

  // Cleared before and after every test, so neither the developer's shell nor an earlier test
  // supplies a value. A setting that a test sets belongs in this list.
  static constexpr const char* kVariables[] = {"PDS_HOST", "PDS_ADMIN_PASSWORD", "FEED_PASSWORD", "DIRECTORY_HANDLE",
                                               "DIRECTORY_PASSWORD"};
  std::filesystem::path previous, dir;
  core::Crawler crawler{db};
  web::Router router;
  // Declared after the crawler and the router it serves from, so that it is also destroyed before
  // them.
  std::unique_ptr<RunningServer> server;
  support::PdsFake pds;
};

inline const std::string kSessionReply =
    R"({"did":"did:plc:feed","handle":"feed.example.test","accessJwt":"access-1","refreshJwt":"refresh-1"})";
inline const std::string kUnauthorized = R"({"error":"AuthenticationRequired","message":"Invalid identifier or password"})";

}  // namespace webtest
