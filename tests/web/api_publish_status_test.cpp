// Approving, denying and dropping feeds, and resetting all publishing state, through the
// served endpoints.
#include "publish_api_fixture.h"

#include "handle/handle.h"
#include "urls/url.h"

namespace webtest {
namespace {

using publish::rows::addFeed;
using publish::rows::addItem;
using support::JsonReply;
using support::Reply;

const common::Time kT = common::Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);

class PublishStatusTest : public PublishApiTest {};

TEST_F(PublishStatusTest, RefusalsAreThePlainTextReplies) {
  addFeed(*db, {.url = "held.example/feed", .publishStatus = "hold"});
  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  const std::string bad = "http://exa%20mple.com/feed";
  ASSERT_EQ(handle::DeriveHandleFromFeed(urls::normalizeURL("http://exa mple.com/feed")), "")
      << "the case below needs a URL whose handle cannot be derived";
  const std::vector<Case> cases = {
      {"/api/enablePublish", 400, "url parameter required"},
      {"/api/enablePublish?url=&account=x", 400, "url parameter required"},
      {"/api/enablePublish?url=" + bad, 400, "could not derive account handle from URL"},
      {"/api/enablePublish?url=missing.example/feed", 404, "feed not found"},
      {"/api/disablePublish", 400, "url parameter required"},
      {"/api/setPublishStatus?status=pass", 400, "url parameter required"},
      {"/api/setPublishStatus?url=held.example/feed", 400, "status must be 'pass', 'hold', 'skip', or 'drop'"},
      {"/api/setPublishStatus?url=held.example/feed&status=PASS", 400,
       "status must be 'pass', 'hold', 'skip', or 'drop'"},
      {"/api/setPublishStatus?url=held.example/feed&status=dead", 400,
       "status must be 'pass', 'hold', 'skip', or 'drop'"},
  };
  for (const Case& c : cases) {
    Answer a = get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.message + "\n") << c.target;
  }
  EXPECT_EQ(column("SELECT publish_status FROM feeds"), "hold");
}

TEST_F(PublishStatusTest, EnableStoresTheDerivedOrGivenAccountWithoutAskingThePds) {
  configure(pds.url(), "admin-SECRET", "feed-SECRET");
  addFeed(*db, {.url = "example.com/news/technology", .publishStatus = "hold"});
  addFeed(*db, {.url = "other.example/feed", .publishStatus = "skip"});
  addItem(*db, {"example.com/news/technology", "a", kT, "A", ""});
  addItem(*db, {"example.com/news/technology", "b", kT, "B", ""});
  exec("UPDATE items SET published_at = NOW() WHERE guid = 'b'");

  const std::string derived = handle::DeriveHandleFromFeed("example.com/news/technology");
  Answer a = get("/api/enablePublish?url=https://www.example.com/news/technology");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"account":")" + derived +
                        R"(","status":"pass","unpublished_items":1,"url":"example.com/news/technology"})" "\n");
  EXPECT_EQ(column("SELECT publish_status || ' ' || publish_account FROM feeds WHERE url = "
                   "'example.com/news/technology'"),
            "pass " + derived);

  a = get("/api/enablePublish?url=other.example/feed&account=chosen");
  EXPECT_EQ(a.body, R"({"account":"chosen","status":"pass","unpublished_items":0,"url":"other.example/feed"})" "\n");
  EXPECT_EQ(column("SELECT publish_account FROM feeds WHERE url = 'other.example/feed'"), "chosen");
  EXPECT_TRUE(pds.requests().empty());
}

TEST_F(PublishStatusTest, DisableDeniesAndForgetsTheAccount) {
  configure(pds.url(), "admin-SECRET", "feed-SECRET");
  addFeed(*db, {.url = "example.com/feed", .account = "kept.example.test"});
  Answer a = get("/api/disablePublish?url=http://www.example.com/feed");
  EXPECT_EQ(a.body, R"({"status":"skip","url":"example.com/feed"})" "\n");
  EXPECT_EQ(column("SELECT publish_status FROM feeds"), "skip");
  EXPECT_EQ(column("SELECT publish_account FROM feeds"), std::nullopt);
  EXPECT_TRUE(pds.requests().empty());
}

TEST_F(PublishStatusTest, HoldAndSkipKeepTheStoredAccount) {
  addFeed(*db, {.url = "example.com/feed", .account = "stored.example.test"});
  struct Case {
    std::string target;
    std::string reply;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"/api/setPublishStatus?url=example.com/feed&status=skip&account=ignored",
       R"({"account":"stored.example.test","status":"skip","url":"example.com/feed"})", "stored.example.test"},
      {"/api/setPublishStatus?url=https://example.com/feed&status=hold",
       R"({"account":"stored.example.test","status":"hold","url":"example.com/feed"})", "stored.example.test"},
      // Without a feed the parameter is the account; no row changes.
      {"/api/setPublishStatus?url=missing.example/feed&status=hold&account=given",
       R"({"account":"given","status":"hold","url":"missing.example/feed"})", "stored.example.test"},
  };
  for (const Case& c : cases) {
    Answer a = get(c.target);
    EXPECT_EQ(a.body, c.reply + "\n") << c.target;
    EXPECT_EQ(column("SELECT publish_account FROM feeds WHERE url = 'example.com/feed'"), c.stored) << c.target;
  }
  EXPECT_EQ(column("SELECT publish_status FROM feeds"), "hold");
}

TEST_F(PublishStatusTest, PassWithoutPdsSettingsStoresPassAndSaysWhy) {
  const std::string underivable = urls::normalizeURL("http://exa mple.com/feed");
  ASSERT_EQ(handle::DeriveHandleFromFeed(underivable), "") << "the second case needs a URL without a handle";
  struct Case {
    std::string given;    // as sent
    std::string url;      // stored
    std::string account;  // replied, and stored (NULL when empty)
  };
  const std::vector<Case> cases = {
      {"example.com/feed", "example.com/feed", handle::DeriveHandleFromFeed("example.com/feed")},
      // Neither given nor derivable: no account, not the service domain on its own.
      {"http://exa%20mple.com/feed", underivable, ""},
  };
  for (const Case& c : cases) {
    addFeed(*db, {.url = c.url, .publishStatus = "hold"});
    Answer a = get("/api/setPublishStatus?status=pass&url=" + c.given);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"account":")" + c.account + R"(","error":"PDS credentials not configured","status":"pass",)"
                          R"("url":")" + c.url + R"("})" "\n");
    EXPECT_EQ(column("SELECT publish_status || ' ' || COALESCE(publish_account, 'NULL') FROM feeds WHERE url = '" +
                     c.url + "'"),
              "pass " + (c.account.empty() ? "NULL" : c.account));
  }
}

TEST_F(PublishStatusTest, PassCreatesTheMissingAccountAndStoresItsFullHandle) {
  configure(pds.url(), "admin-SECRET", "feed-SECRET");
  addFeed(*db, {.url = "example.com/feed", .publishStatus = "hold", .title = "Example News"});
  pds.reply("com.atproto.server.createSession", 401, kUnauthorized);
  pds.reply("com.atproto.server.createInviteCode", 200, R"({"code":"inv-1"})");
  pds.reply("com.atproto.server.createAccount", 200, kSessionReply);
  pds.reply("com.atproto.repo.getRecord", 400, R"({"error":"RecordNotFound"})");
  pds.reply("com.atproto.repo.putRecord", 200, R"({"uri":"at://did:plc:feed/app.bsky.actor.profile/self","cid":"c"})");

  Answer a = get("/api/setPublishStatus?url=example.com/feed&status=pass&account=examplenews");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"account":"examplenews.)" + domain() +
                R"(","account_created":true,"status":"pass","url":"example.com/feed"})" "\n");
  auto created = pds.calls("com.atproto.server.createAccount");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(created[0].body)["handle"], "examplenews." + domain());
  // The stored account is the handle the publish loop signs in with.
  EXPECT_EQ(column("SELECT publish_status || ' ' || publish_account FROM feeds"), "pass examplenews." + domain());
  EXPECT_EQ(a.out.find("SECRET"), std::string::npos) << a.out;

  // An account that signs in is left as it is and nothing is reported.
  pds.reset();
  pds.reply("com.atproto.server.createSession", 200, kSessionReply);
  a = get("/api/setPublishStatus?url=example.com/feed&status=pass");
  EXPECT_EQ(a.body, R"({"account":")" + handle::DeriveHandleFromFeed("example.com/feed") +
                        R"(","status":"pass","url":"example.com/feed"})" "\n");
  EXPECT_EQ(pds.requests().size(), 1u);
}

TEST_F(PublishStatusTest, PassWhoseAccountCannotBeUsedIsRefusedAndChangesNothing) {
  struct Case {
    std::string name;
    std::string host;  // empty: the fake PDS
    std::vector<std::pair<std::string, Reply>> replies;
    int status;
    std::string message;  // the start of the reply
  };
  const std::string refusal = R"({"error":"InvalidHandle","message":"Reserved handle"})";
  const std::vector<Case> cases = {
      {"handle the PDS refuses", "",
       {{"com.atproto.server.createSession", JsonReply(401, kUnauthorized)},
        {"com.atproto.server.createInviteCode", JsonReply(200, R"({"code":"inv-1"})")},
        {"com.atproto.server.createAccount", JsonReply(400, refusal)}},
       400, "failed to create account: create account failed: 400 Bad Request - " + refusal},
      {"account that exists with another password", "",
       {{"com.atproto.server.createSession", JsonReply(401, kUnauthorized)},
        {"com.atproto.identity.resolveHandle", JsonReply(200, R"({"did":"did:plc:someone"})")}},
       400, "account exists but cannot sign in: auth failed: 401 Unauthorized - "},
      {"taken-down account", "",
       {{"com.atproto.server.createSession",
         JsonReply(401, R"({"error":"AccountTakedown","message":"Account has been taken down"})")}},
       400, "auth failed: 401 Unauthorized - "},
      {"administrator password refused", "",
       {{"com.atproto.server.createSession", JsonReply(401, kUnauthorized)},
        {"com.atproto.server.createInviteCode", JsonReply(401, R"({"error":"Unauthorized"})")}},
       502, R"(failed to create invite: create invite failed: 401 Unauthorized - {"error":"Unauthorized"})"},
      {"PDS failing", "", {{"com.atproto.server.createSession", JsonReply(500, R"({"error":"InternalServerError"})")}},
       502, "auth failed: 500 Internal Server Error - "},
      {"PDS unreachable", "http://127.0.0.1:1", {}, 502, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TruncateAll();
    pds.reset();
    configure(c.host.empty() ? pds.url() : c.host, "admin-SECRET", "feed-SECRET");
    for (const auto& [method, reply] : c.replies) pds.script(method, {reply});
    addFeed(*db, {.url = "example.com/feed", .publishStatus = "hold", .account = "before.sorvane.test"});
    Answer a = get("/api/setPublishStatus?url=example.com/feed&status=pass&account=n");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.body.starts_with(c.message)) << a.body;
    EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << a.body;
    EXPECT_EQ(column("SELECT publish_status || ' ' || publish_account FROM feeds"), "hold before.sorvane.test");
    // No invite code is made for an account that is known to exist.
    if (c.name.starts_with("account") || c.name.starts_with("taken")) {
      EXPECT_TRUE(pds.calls("com.atproto.server.createInviteCode").empty());
    }
  }
}

TEST_F(PublishStatusTest, DerivedHandleThatAnotherFeedHoldsIsMadeUnique) {
  configure("", "", "");
  addFeed(*db, {.url = "climate.example.com/feed", .account = handle::DeriveHandleFromFeed("example.com/feed")});
  addFeed(*db, {.url = "example.com/feed", .publishStatus = "hold"});
  addFeed(*db, {.url = "www.example.com/rss.xml", .publishStatus = "hold"});
  // The first feed keeps its account; the other two, each deriving the same handle, get
  // handles of their own: the next label, else a hashed one.
  nlohmann::json first = getJson("/api/setPublishStatus?url=example.com/feed&status=pass");
  EXPECT_EQ(first["account"], handle::DeriveHandleVariant("example.com/feed", 2));
  nlohmann::json preview = getJson("/api/deriveHandle?url=https://sub.example.com/feed");
  EXPECT_EQ(preview["handle"], "example-sub." + domain());
  nlohmann::json second = getJson("/api/enablePublish?url=www.example.com/rss.xml");
  EXPECT_EQ(second["account"], handle::DeriveHandleVariant("example.com/rss.xml", 2));
  EXPECT_NE(first["account"], second["account"]);
  EXPECT_EQ(column("SELECT publish_account FROM feeds WHERE url = 'climate.example.com/feed'"),
            handle::DeriveHandleFromFeed("example.com/feed"));
}

TEST_F(PublishStatusTest, DropTearsTheAccountDownAndLeavesTheFeedDenied) {
  addFeed(*db, {.url = "plain.example/feed", .publishStatus = "pass"});
  addItem(*db, {"plain.example/feed", "p1", kT, "P1", ""});
  addItem(*db, {"plain.example/feed", "p2", kT, "P2", ""});
  Answer a = get("/api/setPublishStatus?url=plain.example/feed&status=drop");
  EXPECT_EQ(a.body, R"({"account":"","cleanup":{"account_deleted":false,"items_cleared":2,"posts_deleted":0},)"
                    R"("status":"drop","url":"plain.example/feed"})" "\n");
  EXPECT_EQ(column("SELECT publish_status FROM feeds"), "skip");

  configure(pds.url(), "admin-SECRET", "feed-SECRET");
  addFeed(*db, {.url = "owned.example/feed", .publishStatus = "pass", .account = "owned.example.test"});
  addItem(*db, {"owned.example/feed", "o1", kT, "O1", ""});
  exec("UPDATE items SET published_at = NOW(), published_uri = 'at://x' WHERE guid = 'o1'");
  pds.reply("com.atproto.server.createSession", 200, kSessionReply);
  pds.script("com.atproto.repo.listRecords",
             {JsonReply(200, R"({"records":[{"uri":"at://did:plc:feed/app.bsky.feed.post/3kaaa"}],"cursor":"c"})"),
              JsonReply(200, R"({"records":[]})")});
  pds.reply("com.atproto.repo.deleteRecord", 200, "{}");
  pds.reply("com.atproto.admin.deleteAccount", 200, "");
  a = get("/api/setPublishStatus?url=owned.example/feed&status=drop&account=ignored");
  EXPECT_EQ(a.body, R"({"account":"","cleanup":{"account_deleted":true,"items_cleared":1,"posts_deleted":1},)"
                    R"("status":"drop","url":"owned.example/feed"})" "\n");
  EXPECT_EQ(column("SELECT publish_status FROM feeds WHERE url = 'owned.example/feed'"), "skip");
  EXPECT_EQ(column("SELECT publish_account FROM feeds WHERE url = 'owned.example/feed'"), std::nullopt);
  EXPECT_EQ(column("SELECT published_at::text FROM items WHERE guid = 'o1'"), std::nullopt);

  a = get("/api/setPublishStatus?url=missing.example/feed&status=drop");
  EXPECT_EQ(a.body, R"({"account":"","cleanup":{"account_deleted":false,"error":"feed not found",)"
                    R"("items_cleared":0,"posts_deleted":0},"status":"drop","url":"missing.example/feed"})" "\n");
}

TEST_F(PublishStatusTest, ResetForgetsAccountsMarksAndDecisions) {
  EXPECT_EQ(get("/api/resetAllPublishing").body,
            R"({"accounts_cleared":0,"items_cleared":0,"status_reset":0,"success":true})" "\n");

  addFeed(*db, {.url = "a.example/feed", .publishStatus = "pass", .account = "a.example.test"});
  addFeed(*db, {.url = "b.example/feed", .publishStatus = "skip"});
  addFeed(*db, {.url = "c.example/feed", .publishStatus = "hold", .account = "c.example.test"});
  addItem(*db, {"a.example/feed", "1", kT, "", ""});
  addItem(*db, {"a.example/feed", "2", kT, "", ""});
  exec("UPDATE items SET published_at = NOW(), published_uri = 'at://post'");
  EXPECT_EQ(get("/api/resetAllPublishing").body,
            R"({"accounts_cleared":2,"items_cleared":2,"status_reset":3,"success":true})" "\n");
  EXPECT_EQ(column("SELECT string_agg(publish_status, ',') FROM feeds"), "hold,hold,hold");
  EXPECT_EQ(column("SELECT string_agg(publish_account, ',') FROM feeds"), std::nullopt);
  EXPECT_EQ(column("SELECT string_agg(published_uri, ',') FROM items"), "at://post,at://post");
}

TEST_F(PublishStatusTest, ResetStopsAtTheFirstFailedStatementAndKeepsWhatWasDone) {
  addFeed(*db, {.url = "a.example/feed", .publishStatus = "pass", .account = "a.example.test"});
  exec("ALTER TABLE items RENAME TO items_away");
  Answer a = get("/api/resetAllPublishing");
  exec("ALTER TABLE items_away RENAME TO items");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "database error\n");
  EXPECT_NE(a.out.find("items"), std::string::npos) << "the cause is logged: " << a.out;
  EXPECT_EQ(column("SELECT publish_account FROM feeds"), std::nullopt);
  EXPECT_EQ(column("SELECT publish_status FROM feeds"), "pass");
}

}  // namespace
}  // namespace webtest
