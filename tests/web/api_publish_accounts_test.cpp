// Accounts and profiles by hand, and the refresh of every feed account's profile.
#include "publish_api_fixture.h"

#include <functional>

#include "support/png.h"

namespace webtest {
namespace {

using publish::rows::addFeed;
using support::JsonReply;
using support::Reply;
using support::ServedRequest;

using support::kPng;
// What the PDS returns for an existing profile. Its name, avatar link and cid differ from whatever
// the tests send, so a written record shows which parts were carried over from it.
const std::string kStoredProfile =
    R"({"uri":"at://did:plc:feed/app.bsky.actor.profile/self","cid":"cid-1","value":{"$type":"app.bsky.actor.profile",)"
    R"("displayName":"Old","avatar":{"$type":"blob","ref":{"$link":"bafkold"},"mimeType":"image/png","size":5}}})";

// The handlers run against a scripted PDS, which answers each call by its method name and keeps
// the requests for inspection. The tests script the answers, post to the API and then compare both
// the reply and what reached the PDS.
class AccountsApiTest : public PublishApiTest {
 protected:
  // Every call goes to the PDS of the settings.
  void SetUp() override {
    PublishApiTest::SetUp();
    configure(pds.url(), "", "");
  }
  // https://brand.test declares one PNG icon.
  static void serveBrandSite() {
    localWeb->https->on("brand.test", "GET", "/", [](const ServedRequest&, Reply& out) {
      out.headers = {{"Content-Type", "text/html"}};
      out.body = R"(<html><head><link rel="icon" type="image/png" sizes="64x64" href="/i.png"></head></html>)";
    });
    localWeb->https->on("brand.test", "GET", "/i.png", [](const ServedRequest&, Reply& out) {
      out.headers = {{"Content-Type", "image/png"}};
      out.body = kPng;
    });
  }
};

TEST_F(AccountsApiTest, RefusalsAreThePlainTextReplies) {
  struct Case {
    std::string target;
    std::string form;
    std::string message;
  };
  // A request lacking either value gets the message that names both. In the last two cases %00
  // decodes to a NUL and %FF is a byte that can't occur in UTF-8.
  const std::vector<Case> cases = {
      {"/api/createAccount", "password=p", "handle and password parameters required"},
      {"/api/createAccount?handle=h", "pdsAdminPassword=a", "handle and password parameters required"},
      {"/api/updateProfile?handle=h", "", "handle and password parameters required"},
      {"/api/updateProfile?faviconUrl=x", "password=p", "handle and password parameters required"},
      {"/api/refreshProfiles?handle=h", "", "password parameter required"},
      // A secret of the body is held to the rules of every parameter.
      {"/api/refreshProfiles", "password=a%00b", "password must be UTF-8 without NUL"},
      {"/api/createAccount?handle=h", "password=p&inviteCode=%FF", "inviteCode must be UTF-8 without NUL"},
  };
  for (const Case& c : cases) {
    Answer a = post(c.target, c.form);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.body, c.message + "\n") << c.target;
  }
  // The parameters are checked before anything is sent, so a refused request leaves no trace on
  // the PDS.
  EXPECT_TRUE(pds.requests().empty());
}

TEST_F(AccountsApiTest, CreateAccountTakesAnInviteWhenItHasTheAdministratorPassword) {
  pds.reply("com.atproto.server.createInviteCode", 200, R"({"code":"inv-9"})");
  pds.reply("com.atproto.server.createAccount", 200,
            R"({"did":"did:plc:new","handle":"made.example.test","accessJwt":"a","refreshJwt":"r"})");
  struct Case {
    std::string query;
    std::string form;
    nlohmann::json account;  // the createAccount body
    // How often an invite code must be asked for, which is once or not at all.
    size_t invites;
  };
  // With an administrator password and no code, an invite is created and its code, inv-9, used. A
  // code given by the caller wins, and no invite is created despite the password. With neither,
  // the field inviteCode is left out altogether. A missing email becomes the handle at the
  // configured domain.
  const std::vector<Case> cases = {
      {"handle=Made.example.test",
       "password=pw-SECRET&pdsAdminPassword=admin-SECRET",
       {{"handle", "Made.example.test"},
        {"email", "Made.example.test@" + domain()},
        {"password", "pw-SECRET"},
        {"inviteCode", "inv-9"}},
       1},
      {"handle=h&email=me@example.test",
       "password=pw&inviteCode=given&pdsAdminPassword=admin-SECRET",
       {{"handle", "h"}, {"email", "me@example.test"}, {"password", "pw"}, {"inviteCode", "given"}},
       0},
      {"handle=h", "password=pw", {{"handle", "h"}, {"email", "h@" + domain()}, {"password", "pw"}}, 0},
  };
  for (const Case& c : cases) {
    // Clears the recorded calls, so the counts below belong to this case alone. The answers are
    // scripted again straight after it.
    pds.reset();
    pds.reply("com.atproto.server.createInviteCode", 200, R"({"code":"inv-9"})");
    pds.reply("com.atproto.server.createAccount", 200,
              R"({"did":"did:plc:new","handle":"made.example.test","accessJwt":"a","refreshJwt":"r"})");
    Answer a = post("/api/createAccount?" + c.query, c.form);
    // The handle is the one the PDS gave the new session.
    EXPECT_EQ(a.body, R"({"did":"did:plc:new","handle":"made.example.test","status":"created"})" "\n") << c.query;
    EXPECT_EQ(pds.calls("com.atproto.server.createInviteCode").size(), c.invites) << c.query;
    auto accounts = pds.calls("com.atproto.server.createAccount");
    ASSERT_EQ(accounts.size(), 1u) << c.query;
    // Comparing the whole body also proves that the administrator password isn't passed on with
    // the account.
    EXPECT_EQ(nlohmann::json::parse(accounts[0].body), c.account) << c.query;
    // No profile is written.
    EXPECT_TRUE(pds.calls("com.atproto.repo.putRecord").empty()) << c.query;
    EXPECT_EQ(a.out, "") << c.query;
  }
}

TEST_F(AccountsApiTest, CreateAccountFailuresAndAFailedDirectoryFollow) {
  const std::string refusal = R"({"error":"InvalidHandle","message":"Handle too short"})";
  pds.reply("com.atproto.server.createInviteCode", 401, kUnauthorized);
  Answer a = post("/api/createAccount?handle=h", "password=p&pdsAdminPassword=wrong-SECRET");
  EXPECT_EQ(a.status, 500);
  // The words stand twice because the handler puts its own step in front of an error text that
  // already names it. The reply is compared exactly, so a change to either text shows here.
  EXPECT_EQ(a.body, "create invite failed: create invite failed: 401 Unauthorized - " + kUnauthorized + "\n");

  // The next request has no administrator password, so no invite is asked for and the 401 scripted
  // above plays no part.
  pds.reply("com.atproto.server.createAccount", 400, refusal);
  a = post("/api/createAccount?handle=h", "password=p");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "create account failed: create account failed: 400 Bad Request - " + refusal + "\n");

  // The directory's sign-in fails: printed, and the account is still reported created.
  setenv("DIRECTORY_HANDLE", "directory.example.test", 1);
  setenv("DIRECTORY_PASSWORD", "dir-SECRET", 1);
  // The new account comes with its session, so the sign-in scripted to fail next is the
  // directory's.
  pds.reply("com.atproto.server.createAccount", 200, kSessionReply);
  pds.reply("com.atproto.server.createSession", 401, kUnauthorized);
  a = post("/api/createAccount?handle=feed.example.test", "password=p");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.out, "API: directory follow failed for feed.example.test: directory login failed: auth failed: "
                   "401 Unauthorized - " + kUnauthorized + "\n");
  // The directory signs in with its own password from the environment, not with the p of the new
  // account.
  EXPECT_EQ(nlohmann::json::parse(pds.calls("com.atproto.server.createSession").at(0).body)["password"], "dir-SECRET");
  // The passwords that matter carry the word SECRET, so one search finds a leak of any of them in
  // the printed text.
  EXPECT_EQ(a.out.find("SECRET"), std::string::npos);
}

TEST_F(AccountsApiTest, UpdateProfileWithoutIconKeepsTheStoredAvatar) {
  pds.reply("com.atproto.server.createSession", 200, kSessionReply);
  pds.reply("com.atproto.repo.getRecord", 200, kStoredProfile);
  pds.reply("com.atproto.repo.putRecord", 200, R"({"uri":"at://did:plc:feed/app.bsky.actor.profile/self","cid":"c2"})");
  Answer a = post("/api/updateProfile?handle=feed.example.test&displayName=New%20Name", "password=pw");
  // hasAvatar tells whether this request brought an icon, not whether the profile has one: it is
  // false here although the stored avatar stays.
  EXPECT_EQ(a.body, R"({"displayName":"New Name","handle":"feed.example.test","hasAvatar":false,"status":"updated"})"
                    "\n");
  auto puts = pds.calls("com.atproto.repo.putRecord");
  ASSERT_EQ(puts.size(), 1u);
  const auto body = nlohmann::json::parse(puts[0].body);
  EXPECT_EQ(body["record"]["displayName"], "New Name");
  // The write replaces the whole record, so the old avatar has to be read and sent back or it
  // would be lost.
  EXPECT_EQ(body["record"]["avatar"]["ref"]["$link"], "bafkold");
  EXPECT_FALSE(body["record"].contains("description"));
  // The cid of the record that was read goes along with the write. The PDS then refuses it if
  // someone else changed the profile in between, instead of overwriting that change.
  EXPECT_EQ(body["swapRecord"], "cid-1");
  EXPECT_TRUE(pds.calls("com.atproto.repo.uploadBlob").empty());
}

TEST_F(AccountsApiTest, UpdateProfileUploadsTheIconOfTheGivenSite) {
  serveBrandSite();
  pds.reply("com.atproto.server.createSession", 200, kSessionReply);
  pds.reply("com.atproto.repo.uploadBlob", 200,
            R"({"blob":{"$type":"blob","ref":{"$link":"bafknew"},"mimeType":"image/png","size":69}})");
  pds.reply("com.atproto.repo.getRecord", 200, kStoredProfile);
  pds.reply("com.atproto.repo.putRecord", 200, R"({"uri":"at://did:plc:feed/app.bsky.actor.profile/self","cid":"c2"})");
  // No display name is given. The reply shows it as empty, while the record further down keeps the
  // stored name, Old.
  Answer a = post("/api/updateProfile?handle=h&description=About&faviconUrl=https://brand.test", "password=pw");
  EXPECT_EQ(a.body, R"({"displayName":"","handle":"h","hasAvatar":true,"status":"updated"})" "\n");
  auto blobs = pds.calls("com.atproto.repo.uploadBlob");
  ASSERT_EQ(blobs.size(), 1u);
  // The icon is uploaded byte for byte, under the type the site served it with.
  EXPECT_EQ(blobs[0].body, kPng);
  EXPECT_EQ(blobs[0].header("Content-Type"), "image/png");
  const auto record = nlohmann::json::parse(pds.calls("com.atproto.repo.putRecord").at(0).body)["record"];
  // The link comes from the upload's answer and takes the place of the stored bafkold.
  EXPECT_EQ(record["avatar"]["ref"]["$link"], "bafknew");
  EXPECT_EQ(record["displayName"], "Old");
  EXPECT_EQ(record["description"], "About");
}

TEST_F(AccountsApiTest, UpdateProfileFailuresNameTheirStep) {
  // An unknown site: no page, no icon, and the favicon service answers 404 too.
  localWeb->https->onOther([](const ServedRequest&, Reply& out) { out.status = 404; });
  const std::string unreachable = "&faviconUrl=https://nothing.test";
  struct Case {
    std::string name;
    // Sets up the one failure of the case. It runs after the default sign-in is scripted, so the
    // first case can replace that answer with a 401.
    std::function<void()> script;
    std::string query;
    int status;
    std::string message;
  };
  const std::string refused = R"({"error":"InvalidRequest","message":"no"})";
  // The status tells the failures apart: 401 for the sign-in, 400 for a site whose icon can't be
  // fetched, and 500 when the PDS refuses the upload or the write.
  const std::vector<Case> cases = {
      {"sign-in", [&] { pds.reply("com.atproto.server.createSession", 401, kUnauthorized); }, "", 401,
       "auth failed: auth failed: 401 Unauthorized - " + kUnauthorized},
      {"icon", [] {}, unreachable, 400, "fetch favicon failed: HTTP 404"},
      {"upload",
       [&] {
         // The icon must be found for the upload to be reached. The query gives the site without a
         // scheme, which is accepted as well.
         serveBrandSite();
         pds.reply("com.atproto.repo.uploadBlob", 400, refused);
       },
       "&faviconUrl=brand.test", 500, "upload favicon failed: upload blob failed: 400 Bad Request - " + refused},
      {"profile", [&] { pds.reply("com.atproto.repo.putRecord", 400, refused); }, "", 500,
       "update profile failed: update profile failed: 400 Bad Request - " + refused},
  };
  for (const Case& c : cases) {
    pds.reset();
    pds.reply("com.atproto.server.createSession", 200, kSessionReply);
    c.script();
    Answer a = post("/api/updateProfile?handle=h" + c.query, "password=pw");
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.message + "\n") << c.name;
  }
}

TEST_F(AccountsApiTest, RefreshProfilesRewritesEveryFeedAccountAndRepliesPerFeed) {
  serveBrandSite();
  // Three feeds: a denied one with an account, one with an account whose sign-in will fail, and
  // one without an account. Being denied doesn't exempt a feed from the refresh.
  addFeed(*db, {.url = "a.example/feed", .publishStatus = "skip", .account = "a.example.test", .title = "A News",
                .sourceHost = "brand.test"});
  addFeed(*db, {.url = "b.example/feed", .account = "b.example.test"});
  addFeed(*db, {.url = "c.example/feed"});
  // Both accounts sign in through the same call, so the answer has to depend on the identifier in
  // the body: a.example.test gets a session, any other a 401.
  pds.answer("com.atproto.server.createSession", [](const ServedRequest& r, Reply& out) {
    const bool a = nlohmann::json::parse(r.body)["identifier"] == "a.example.test";
    out = a ? JsonReply(200, kSessionReply) : JsonReply(401, kUnauthorized);
  });
  // The account has no profile yet. That must not count as a failure: the record is then built
  // from the feed alone.
  pds.reply("com.atproto.repo.getRecord", 400, R"({"error":"RecordNotFound"})");
  pds.reply("com.atproto.repo.putRecord", 200, R"({"uri":"at://did:plc:feed/app.bsky.actor.profile/self","cid":"c"})");
  pds.reply("com.atproto.repo.uploadBlob", 200,
            R"({"blob":{"$type":"blob","ref":{"$link":"bafknew"},"mimeType":"image/png","size":69}})");
  Answer a = post("/api/refreshProfiles", "password=feed-SECRET");
  EXPECT_EQ(a.status, 200);
  const auto reply = nlohmann::json::parse(a.body);
  // One failed feed makes success false, but the request itself still answers 200 and the other
  // feed is updated.
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["updated"], 1);
  EXPECT_EQ(reply["failed"], 1);
  // The feed without an account is not reported, neither as updated nor as failed.
  ASSERT_EQ(reply["feeds"].size(), 2u);
  // Told apart by account, so the test doesn't depend on the order of the feeds.
  for (const auto& feed : reply["feeds"]) {
    if (feed["account"] == "a.example.test") {
      EXPECT_EQ(feed["feed"], "a.example/feed");
      EXPECT_EQ(feed["updated"], true);
      EXPECT_EQ(feed["error"], "");
      // The address of the icon found on the feed's source host, not the blob made from it.
      EXPECT_EQ(feed["avatar"], "https://brand.test/i.png");
    } else {
      EXPECT_EQ(feed["account"], "b.example.test");
      EXPECT_EQ(feed["updated"], false);
      EXPECT_TRUE(feed["error"].get<std::string>().starts_with("login failed: auth failed: 401")) << feed.dump();
      EXPECT_EQ(feed["avatar"], "");
    }
  }
  auto sessions = pds.calls("com.atproto.server.createSession");
  ASSERT_EQ(sessions.size(), 2u);
  // The one password of the request is used for each account.
  for (const auto& s : sessions) EXPECT_EQ(nlohmann::json::parse(s.body)["password"], "feed-SECRET");
  auto puts = pds.calls("com.atproto.repo.putRecord");
  // The failed sign-in ends the work on that feed, so there is a single write, and its name is the
  // title of the first feed.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(puts[0].body)["record"]["displayName"], "A News");
  EXPECT_NE(a.out.find("RefreshProfiles: updated a.example.test\n"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("RefreshProfiles: login failed for b.example.test: auth failed: 401"), std::string::npos)
      << a.out;
  EXPECT_EQ(a.out.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace webtest
