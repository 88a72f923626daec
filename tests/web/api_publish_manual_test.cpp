// Publishing by hand: one item, a batch to a given account, a batch to the feed's own account.
#include "publish_api_fixture.h"

#include <chrono>

#include "handle/handle.h"
#include "publish/publisher.h"
#include "support/png.h"

namespace webtest {
namespace {

using publish::rows::addFeed;
using publish::rows::addItem;
using support::JsonReply;
using support::Reply;
using support::ServedRequest;

const common::Time kT = common::Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
using support::kPng;

class ManualPublishTest : public PublishApiTest {
 protected:
  // createRecord answers with the URI of the key it was asked to write.
  void acceptPosts() {
    pds.answer("com.atproto.repo.createRecord", [](const ServedRequest& r, Reply& out) {
      const std::string rkey = nlohmann::json::parse(r.body)["rkey"];
      out = JsonReply(200, R"({"uri":"at://did:plc:feed/app.bsky.feed.post/)" + rkey + R"(","cid":"c"})");
    });
  }
  // Every call goes to the PDS of the settings.
  void SetUp() override {
    PublishApiTest::SetUp();
    configure(pds.url(), "", "");
  }
};

TEST_F(ManualPublishTest, RefusalsAreThePlainTextReplies) {
  addFeed(*db, {.url = "held.example/feed", .publishStatus = "hold"});
  addFeed(*db, {.url = "pass.example/feed"});
  struct Case {
    std::string target;
    std::string form;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/api/testPublish?handle=h", "password=p", 400, "itemId parameter required"},
      {"/api/testPublish?itemId=1", "password=p", 400, "handle and password parameters required"},
      {"/api/testPublish?itemId=1&handle=h", "", 400, "handle and password parameters required"},
      {"/api/testPublish?itemId=abc&handle=h", "password=p", 404, "item not found: no rows in result set"},
      {"/api/publishFeed?handle=h", "password=p", 400, "url parameter required"},
      {"/api/publishFeed?url=pass.example/feed&handle=h", "", 400, "handle and password parameters required"},
      {"/api/publishFeedFull", "pdsAdminPassword=a", 400, "url parameter required"},
      {"/api/publishFeedFull?url=pass.example/feed", "", 400, "pdsAdminPassword parameter required"},
      {"/api/publishFeedFull?url=missing.example/feed", "pdsAdminPassword=a", 404, "feed not found"},
      {"/api/publishFeedFull?url=held.example/feed", "pdsAdminPassword=a", 400,
       "feed is not approved for publishing (status: hold)"},
      {"/api/publishFeedFull?url=pass.example/feed", "pdsAdminPassword=a", 400, "feedPassword parameter required"},
  };
  for (const Case& c : cases) {
    Answer a = post(c.target, c.form);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.message + "\n") << c.target;
  }
  EXPECT_TRUE(pds.requests().empty());
}

TEST_F(ManualPublishTest, TestPublishPostsTheStoredItemAsItIs) {
  addFeed(*db, {.url = "example.com/feed"});
  const int64_t id = addItem(*db, {"example.com/feed", "", kT, "Hello & welcome", "https://example.com/a", kT});
  // Tags and pictures are not read for a hand-made post.
  exec(R"(UPDATE items SET tags = '["Machine Learning"]', image_urls = '["https://img.example/p.png"]')");
  pds.reply("com.atproto.server.createSession", 200, kSessionReply);
  acceptPosts();

  const std::string rkey = publish::GenerateRkey(id);
  ASSERT_EQ(rkey.size(), 13u);
  Answer a = post("/api/testPublish?itemId=" + std::to_string(id) + "x&handle=me.example.test", "password=pw-SECRET");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string uri = "at://did:plc:feed/app.bsky.feed.post/" + rkey;
  EXPECT_EQ(a.body, R"({"itemId":)" + std::to_string(id) + R"(,"rkey":")" + rkey +
                        R"(","status":"published","title":"Hello \u0026 welcome","uri":")" + uri + R"("})" "\n");

  auto sessions = pds.calls("com.atproto.server.createSession");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sessions[0].body),
            nlohmann::json({{"identifier", "me.example.test"}, {"password", "pw-SECRET"}}));
  auto posts = pds.calls("com.atproto.repo.createRecord");
  ASSERT_EQ(posts.size(), 1u);
  const auto post = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(post["rkey"], rkey);
  EXPECT_EQ(post["record"]["text"], "");
  EXPECT_FALSE(post["record"].contains("facets"));
  EXPECT_EQ(post["record"]["embed"]["external"]["uri"], "https://example.com/a");  // not shortened
  EXPECT_FALSE(post["record"]["embed"]["external"].contains("thumb"));
  EXPECT_TRUE(localWeb->https->requests().empty());
  EXPECT_EQ(column("SELECT published_uri FROM items"), uri);
  EXPECT_EQ(column("SELECT COUNT(*)::text FROM short_urls"), "0");
  EXPECT_EQ(a.out.find("SECRET"), std::string::npos);
}

TEST_F(ManualPublishTest, TestPublishFailuresNameTheirStep) {
  addFeed(*db, {.url = "example.com/feed"});
  const std::string id = std::to_string(addItem(*db, {"example.com/feed", "g", kT, "T", "https://example.com/a"}));
  const std::string target = "/api/testPublish?itemId=" + id + "&handle=me";

  pds.reply("com.atproto.server.createSession", 401, kUnauthorized);
  Answer a = post(target, "password=pw-SECRET");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "auth failed: auth failed: 401 Unauthorized - " + kUnauthorized + "\n");

  pds.reply("com.atproto.server.createSession", 200, kSessionReply);
  pds.reply("com.atproto.repo.createRecord", 400, R"({"error":"InvalidRequest","message":"bad record"})");
  a = post(target, "password=pw-SECRET");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            R"(publish failed: create record failed: 400 Bad Request - {"error":"InvalidRequest","message":"bad record"})"
            "\n");
  EXPECT_EQ(column("SELECT published_uri FROM items"), std::nullopt);
}

TEST_F(ManualPublishTest, PublishFeedWithoutItemsDoesNotSignIn) {
  addFeed(*db, {.url = "example.com/feed"});
  pds.reply("com.atproto.server.createSession", 401, kUnauthorized);
  Answer a = post("/api/publishFeed?url=https://example.com/feed&handle=h", "password=wrong");
  EXPECT_EQ(a.body, R"({"published":0,"status":"no_items"})" "\n");
  EXPECT_TRUE(pds.requests().empty());
}

TEST_F(ManualPublishTest, PublishFeedPostsTheOldestItemsAndReportsEachOne) {
  addFeed(*db, {.url = "example.com/feed"});
  const int64_t first = addItem(*db, {"example.com/feed", "g1", kT, "First", "https://example.com/1", kT});
  const int64_t second = addItem(*db, {"example.com/feed", "g2", kT, "Second", "https://example.com/2",
                                       kT.Add(std::chrono::hours(1))});
  addItem(*db, {"example.com/feed", "g3", kT, "Third", "https://example.com/3", kT.Add(std::chrono::hours(2))});
  pds.reply("com.atproto.server.createSession", 200, kSessionReply);
  const std::string refusal = R"({"error":"InvalidRequest","message":"no"})";
  pds.script("com.atproto.repo.createRecord",
             {JsonReply(200, R"({"uri":"at://did:plc:feed/app.bsky.feed.post/one","cid":"c"})"),
              JsonReply(400, refusal)});

  const auto start = std::chrono::steady_clock::now();
  Answer a = post("/api/publishFeed?url=http://www.example.com/feed&handle=h&limit=2", "password=pw");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body),
            nlohmann::json({{"status", "complete"},
                            {"published", 1},
                            {"failed", 1},
                            {"results",
                             {{{"item_id", first}, {"title", "First"}, {"uri", "at://did:plc:feed/app.bsky.feed.post/one"}},
                              {{"item_id", second},
                               {"title", "Second"},
                               {"error", "create record failed: 400 Bad Request - " + refusal}}}}}));
  // A result's fields come in the record's order.
  EXPECT_NE(a.body.find(R"({"item_id":)" + std::to_string(second) + R"(,"title":"Second","error":)"), std::string::npos);
  EXPECT_GE(took, std::chrono::milliseconds(1100));  // the pause between the two posts
  EXPECT_EQ(pds.calls("com.atproto.server.createSession").size(), 1u);
  EXPECT_EQ(column("SELECT string_agg(guid, ',' ORDER BY guid) FROM items WHERE published_at IS NOT NULL"), "g1");
  EXPECT_EQ(column("SELECT published_uri FROM items WHERE guid = 'g1'"), "at://did:plc:feed/app.bsky.feed.post/one");
  EXPECT_EQ(nlohmann::json::parse(pds.calls("com.atproto.repo.createRecord")[0].body)["record"]["embed"]["external"]
                                 ["uri"],
            "https://example.com/1");

  pds.reply("com.atproto.server.createSession", 401, kUnauthorized);
  a = post("/api/publishFeed?url=example.com/feed&handle=h", "password=pw");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "auth failed: auth failed: 401 Unauthorized - " + kUnauthorized + "\n");
}

TEST_F(ManualPublishTest, PublishFeedFullCreatesTheFeedAccountWithItsProfile) {
  addFeed(*db, {.url = "icons.test/feed", .description = "<b>Raw</b> text", .sourceHost = "icons.test"});
  localWeb->https->on("icons.test", "GET", "/", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "text/html"}};
    out.body = R"(<html><head><link rel="icon" type="image/png" sizes="64x64" href="/icon.png"></head></html>)";
  });
  localWeb->https->on("icons.test", "GET", "/icon.png", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "image/png"}};
    out.body = kPng;
  });
  pds.reply("com.atproto.server.createSession", 401, kUnauthorized);
  pds.reply("com.atproto.server.createInviteCode", 200, R"({"code":"inv-1"})");
  pds.reply("com.atproto.server.createAccount", 200, kSessionReply);
  pds.reply("com.atproto.repo.uploadBlob", 200,
            R"({"blob":{"$type":"blob","ref":{"$link":"bafkicon"},"mimeType":"image/png","size":69}})");
  pds.reply("com.atproto.repo.getRecord", 400, R"({"error":"RecordNotFound"})");
  pds.reply("com.atproto.repo.putRecord", 200, R"({"uri":"at://did:plc:feed/app.bsky.actor.profile/self","cid":"c"})");

  const std::string handle = handle::DeriveHandleFromFeed("icons.test/feed");
  Answer a = post("/api/publishFeedFull?url=https://icons.test/feed",
                  "pdsAdminPassword=admin-SECRET&feedPassword=feed-SECRET");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"handle":")" + handle + R"(","published":0,"status":"no_items"})" "\n");
  EXPECT_EQ(a.out, "Account " + handle + " doesn't exist, creating...\nCreated account: " + handle +
                       " (did:plc:feed)\nSet profile for " + handle + "\n");

  auto invites = pds.calls("com.atproto.server.createInviteCode");
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].header("Authorization"), "Basic YWRtaW46YWRtaW4tU0VDUkVU");  // admin:admin-SECRET
  auto accounts = pds.calls("com.atproto.server.createAccount");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(accounts[0].body),
            nlohmann::json({{"handle", handle},
                            {"email", handle + "@" + domain()},
                            {"password", "feed-SECRET"},
                            {"inviteCode", "inv-1"}}));
  auto profiles = pds.calls("com.atproto.repo.putRecord");
  ASSERT_EQ(profiles.size(), 1u);
  const auto profile = nlohmann::json::parse(profiles[0].body)["record"];
  EXPECT_EQ(profile["displayName"], "icons.test");
  EXPECT_EQ(profile["description"], "https://icons.test/feed\n\nRaw text");  // as the publish loop writes it
  EXPECT_EQ(profile["labels"]["values"][0]["val"], "bot");
  EXPECT_EQ(profile["avatar"]["ref"]["$link"], "bafkicon");
  EXPECT_EQ(pds.calls("com.atproto.repo.uploadBlob").at(0).body, kPng);
  // The handle is not written to the feed's row.
  EXPECT_EQ(column("SELECT publish_account FROM feeds"), std::nullopt);
  EXPECT_EQ(a.body.find("SECRET"), std::string::npos);
}

TEST_F(ManualPublishTest, PublishFeedFullPostsToTheStoredAccountWithTheFeedPassword) {
  configure(pds.url(), "", "env-feed-SECRET");
  addFeed(*db, {.url = "example.com/feed", .account = "stored.example.test"});
  const int64_t id = addItem(*db, {"example.com/feed", "g1", kT, "First", "https://example.com/1", kT});
  pds.reply("com.atproto.server.createSession", 200, kSessionReply);
  acceptPosts();
  nlohmann::json reply = postJson("/api/publishFeedFull?url=example.com/feed", "pdsAdminPassword=a");
  const std::string uri = "at://did:plc:feed/app.bsky.feed.post/" + publish::GenerateRkey(id);
  EXPECT_EQ(reply, nlohmann::json({{"status", "complete"},
                                   {"handle", "stored.example.test"},
                                   {"did", "did:plc:feed"},
                                   {"published", 1},
                                   {"failed", 0},
                                   {"results", {{{"item_id", id}, {"title", "First"}, {"uri", uri}}}}}));
  auto sessions = pds.calls("com.atproto.server.createSession");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sessions[0].body)["identifier"], "stored.example.test");
  EXPECT_EQ(nlohmann::json::parse(sessions[0].body)["password"], "env-feed-SECRET");
  EXPECT_TRUE(pds.calls("com.atproto.server.createInviteCode").empty());
  EXPECT_EQ(column("SELECT published_uri FROM items"), uri);
}

TEST_F(ManualPublishTest, PublishFeedFullFailsWhenTheAccountCannotBeCreated) {
  addFeed(*db, {.url = "example.com/feed"});
  const std::string refusal = R"({"error":"InvalidRequest","message":"Handle already taken"})";
  struct Case {
    std::string name;
    int inviteStatus;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"invite", 401, "create invite failed: create invite failed: 401 Unauthorized - " + kUnauthorized},
      {"account", 200, "create account failed: create account failed: 400 Bad Request - " + refusal},
  };
  for (const Case& c : cases) {
    pds.reset();
    pds.reply("com.atproto.server.createSession", 401, kUnauthorized);
    pds.reply("com.atproto.server.createInviteCode", c.inviteStatus,
              c.inviteStatus == 200 ? R"({"code":"inv-1"})" : kUnauthorized);
    pds.reply("com.atproto.server.createAccount", 400, refusal);
    Answer a = post("/api/publishFeedFull?url=example.com/feed", "pdsAdminPassword=admin-SECRET&feedPassword=f");
    EXPECT_EQ(a.status, 500) << c.name;
    EXPECT_EQ(a.body, c.message + "\n") << c.name;
    EXPECT_EQ(a.out.find("SECRET"), std::string::npos) << c.name;
  }
}

// Passwords go only to the PDS of the settings (PDS_HOST, else pds.env, else the default
// PDS): a request that names another host is refused before anything is sent, and a secret
// in the query string is refused as well.
TEST_F(ManualPublishTest, SecretsGoOnlyToTheConfiguredPds) {
  addFeed(*db, {.url = "example.com/feed"});
  const std::string id = std::to_string(addItem(*db, {"example.com/feed", "g", kT, "T", "https://example.com/a"}));
  support::PdsFake canary;  // the host a request names: it must see nothing
  struct Case {
    std::string target;
    std::string form;
  };
  const std::vector<Case> cases = {
      {"/api/testPublish?itemId=" + id + "&handle=h", "password=p-SECRET"},
      {"/api/publishFeed?url=example.com/feed&handle=h", "password=p-SECRET"},
      {"/api/publishFeedFull?url=example.com/feed", "pdsAdminPassword=a-SECRET&feedPassword=p-SECRET"},
      {"/api/createAccount?handle=h", "password=p-SECRET&pdsAdminPassword=a-SECRET"},
      {"/api/updateProfile?handle=h", "password=p-SECRET"},
      {"/api/refreshProfiles", "password=p-SECRET"},
  };
  for (const Case& c : cases) {
    const std::string named = c.target + (c.target.find('?') == std::string::npos ? "?" : "&") + "pds=" + canary.url();
    Answer a = post(named, c.form);
    EXPECT_EQ(a.status, 400) << named;
    EXPECT_EQ(a.body, "pds is not taken: the configured PDS (PDS_HOST) is the only one called\n") << named;
    // The same secrets in the query string.
    const std::string inQuery = c.target + (c.target.find('?') == std::string::npos ? "?" : "&") + c.form;
    a = get(inQuery);
    EXPECT_EQ(a.status, 400) << inQuery;
    EXPECT_TRUE(a.body.ends_with(" is taken only from a POST form body, never from the query string\n")) << a.body;
  }
  EXPECT_TRUE(canary.requests().empty());
  EXPECT_TRUE(pds.requests().empty());

  // Unset, the settings' PDS comes from pds.env, then from DEFAULT_PDS_URL.
  pds.reply("com.atproto.server.createSession", 401, kUnauthorized);
  const std::string defaultPds = common::Settings::Get().defaultPdsUrl;
  ASSERT_TRUE(defaultPds.starts_with("https://"));
  for (bool withFile : {true, false}) {
    configure("", "", "");
    if (withFile) {
      support::WriteFile(dir / "pds.env", "PDS_HOST=" + pds.url() + "\n");
    } else {
      std::filesystem::remove(dir / "pds.env");
    }
    pds.reset();
    pds.reply("com.atproto.server.createSession", 401, kUnauthorized);
    localWeb->https->reset();
    localWeb->https->onOther([](const ServedRequest&, Reply& out) { out = JsonReply(401, kUnauthorized); });
    for (const Case& c : cases) {
      if (c.target == "/api/refreshProfiles") continue;  // signs in only to stored feed accounts
      Answer a = post(c.target, c.form);
      EXPECT_NE(a.status, 200) << c.target;
      EXPECT_EQ(a.out.find("SECRET"), std::string::npos) << a.out;
    }
    const auto there = withFile ? pds.requests() : localWeb->https->requests();
    ASSERT_FALSE(there.empty()) << withFile;
    for (const auto& r : there) EXPECT_TRUE(r.path.starts_with("/xrpc/com.atproto.server.")) << r.path;
    if (!withFile) {
      for (const auto& r : there) EXPECT_EQ(r.host, defaultPds.substr(8));
      EXPECT_TRUE(pds.requests().empty());
    }
  }
  EXPECT_TRUE(canary.requests().empty());
}

}  // namespace
}  // namespace webtest
