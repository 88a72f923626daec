// The PDS client against the real local PDS. Results are read back
// with the PDS's public repo reads (getRecord, listRecords); there is no AppView.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "net/http_client.h"
#include "pds/pds_client.h"
#include "support/local_pds.h"
#include "support/png.h"

namespace publish {
namespace {

// Set up during static initialisation, before the first test runs, and shared by the tests of this
// file. Accounts made on it outlast the test that made them, so each test picks labels of its own;
// a reused label would meet the "Handle already taken" refusal.
support::LocalPds* const pds = support::LocalPds::Register();

const std::string kPassword = "feed-pass-1";
using support::kPng;

// CreateRecord is handed this type directly. It has no member for the record type, so writeJson
// adds "$type" when the record is written out.
struct Post {
  std::string text;
  std::string createdAt;
};

// Nothing in these tests calls this by name; it is there for CreateRecord. It stays in the same
// namespace as Post so that argument-dependent lookup can find it from generic code.
void writeJson(common::json::Writer& w, const Post& post) {
  w.field("$type", "app.bsky.feed.post").field("text", post.text).field("createdAt", post.createdAt);
}

class PdsLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a PDS that did not start
    // gives one clear message per test instead of a string of failed requests.
    ASSERT_FALSE(pds->url().empty()) << "the local PDS did not start";
  }

  static std::string handle(const std::string& label) { return label + "." + support::LocalPds::kHandleDomain; }

  // Makes a fresh invite code good for one use, then spends it on the account. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value. On failure the caller
  // gets an empty session, so a test that depends on the account should first assert on its DID or
  // Handle.
  PDSSession newAccount(const std::string& label) {
    auto code = publisher.CreateInviteCode(pds->adminPassword(), 1);
    EXPECT_TRUE(code) << code.error().message;
    auto session = publisher.CreateAccount(handle(label), label + "@sorvane.test", kPassword, code.value_or(""));
    EXPECT_TRUE(session) << session.error().message;
    return session.value_or(PDSSession{});
  }

  // A public XRPC read; the status and the decoded body (null when it is no JSON).
  std::pair<int, nlohmann::json> read(const std::string& methodAndQuery) const {
    auto response = client.Get(pds->url() + "/xrpc/" + methodAndQuery);
    EXPECT_TRUE(response) << response.error().message;
    // Status 0 is no HTTP status, so a caller's own check on the status fails too when no reply
    // came.
    if (!response) return {0, nullptr};
    // With exceptions turned off, a body that is no JSON becomes nlohmann's discarded value
    // instead of throwing, and the status still reaches the caller.
    return {response->status, nlohmann::json::parse(response->body, nullptr, false)};
  }

  // Reads one page of at most 100 records and follows no cursor. An empty result does prove the
  // collection empty, but a size is exact only below that limit.
  nlohmann::json records(const std::string& did, const std::string& collection) const {
    auto [status, body] = read("com.atproto.repo.listRecords?repo=" + did + "&collection=" + collection + "&limit=100");
    EXPECT_EQ(status, 200) << body.dump();
    return body["records"];
  }

  // The administrator's view of an account's takedown.
  nlohmann::json takedown(const std::string& did) const {
    common::http::Request request;
    request.url = pds->url() + "/xrpc/com.atproto.admin.getSubjectStatus?did=" + did;
    // The status lookup signs in with HTTP Basic as "admin", so it works whatever state the
    // account itself is in.
    request.basicAuth = common::http::BasicAuth{"admin", pds->adminPassword()};
    auto response = client.Do(request);
    EXPECT_TRUE(response && response->status == 200);
    return response ? nlohmann::json::parse(response->body)["takedown"] : nullptr;
  }

  // Built with the fixture object, before SetUp runs, and anew for each test. The URL may
  // therefore still be empty here; SetUp is what keeps a test from using it.
  Publisher publisher{pds->url()};
  common::http::Client client;
};

TEST_F(PdsLiveTest, NewFeedAccountGetsAvatarProfileWithTheBotLabelAndDirectoryFollow) {
  const PDSSession feed = newAccount("examplenews");
  // Also catches the empty session newAccount returns on failure, before its blank DID goes into
  // further requests.
  ASSERT_TRUE(feed.DID.starts_with("did:plc:")) << feed.DID;
  EXPECT_EQ(feed.Handle, handle("examplenews"));
  EXPECT_FALSE(feed.AccessJwt.empty());
  EXPECT_FALSE(feed.RefreshJwt.empty());

  auto avatar = publisher.UploadBlob(feed, kPng, "image/png");
  ASSERT_TRUE(avatar) << avatar.error().message;
  EXPECT_EQ(avatar->Type, "blob");
  EXPECT_EQ(avatar->MimeType, "image/png");
  // The size the PDS gives for the uploaded kPng. The profile read back below must carry the same
  // number, so another picture means changing both.
  EXPECT_EQ(avatar->Size, 69);
  EXPECT_FALSE(avatar->Ref.Link.empty());

  auto first = publisher.UpdateProfile(feed, "Example News", "https://example.com/feed\n\nDaily news", *avatar);
  ASSERT_TRUE(first) << first.error().message;
  auto [status, profile] = read("com.atproto.repo.getRecord?repo=" + feed.DID +
                                "&collection=app.bsky.actor.profile&rkey=self");
  ASSERT_EQ(status, 200) << profile.dump();
  EXPECT_EQ(profile["value"]["$type"], "app.bsky.actor.profile");
  EXPECT_EQ(profile["value"]["displayName"], "Example News");
  EXPECT_EQ(profile["value"]["description"], "https://example.com/feed\n\nDaily news");
  EXPECT_EQ(profile["value"]["avatar"]["ref"]["$link"], avatar->Ref.Link);
  EXPECT_EQ(profile["value"]["avatar"]["mimeType"], "image/png");
  EXPECT_EQ(profile["value"]["avatar"]["size"], 69);
  // The depth of the braces matters: the inner pair becomes the object {"val":"bot"} and the layer
  // around it an array, giving "values":[{"val":"bot"}].
  const nlohmann::json bot = {{"$type", "com.atproto.label.defs#selfLabels"}, {"values", {{{"val", "bot"}}}}};
  EXPECT_EQ(profile["value"]["labels"], bot);

  // A second update goes through the swap guard and keeps what it does not name.
  auto second = publisher.UpdateProfile(feed, "", "Fresh description", std::nullopt);
  ASSERT_TRUE(second) << second.error().message;
  auto [status2, updated] = read("com.atproto.repo.getRecord?repo=" + feed.DID +
                                 "&collection=app.bsky.actor.profile&rkey=self");
  ASSERT_EQ(status2, 200);
  // A cid is a hash of the record's content, so a new description must give a new one.
  EXPECT_NE(updated["cid"], profile["cid"]);
  // The empty display name and the nullopt avatar of the second call mean "not given": the stored
  // values stay and are not blanked.
  EXPECT_EQ(updated["value"]["displayName"], "Example News");
  EXPECT_EQ(updated["value"]["description"], "Fresh description");
  EXPECT_EQ(updated["value"]["avatar"], profile["value"]["avatar"]);
  EXPECT_EQ(updated["value"]["labels"], bot);  // once, however often the profile is written

  const PDSSession directory = newAccount("feeddirectory");
  ASSERT_FALSE(directory.Handle.empty());
  // FollowAsDirectory takes only the DID to follow; the account that does the following comes from
  // these two variables.
  setenv("DIRECTORY_HANDLE", directory.Handle.c_str(), 1);
  setenv("DIRECTORY_PASSWORD", kPassword.c_str(), 1);
  auto followed = publisher.FollowAsDirectory(feed.DID);
  // Unset before the result is asserted, since a failing ASSERT returns at once and would leave
  // the variables set for later tests in the same process.
  unsetenv("DIRECTORY_HANDLE");
  unsetenv("DIRECTORY_PASSWORD");
  ASSERT_TRUE(followed) << followed.error().message;
  const nlohmann::json follows = records(directory.DID, "app.bsky.graph.follow");
  ASSERT_EQ(follows.size(), 1u);
  EXPECT_EQ(follows[0]["value"]["subject"], feed.DID);
  // The time differs on each run, so only its UTC form is checked.
  EXPECT_TRUE(follows[0]["value"]["createdAt"].get<std::string>().ends_with("Z"));

  auto again = publisher.CreateSession(feed.Handle, kPassword);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->DID, feed.DID);
}

TEST_F(PdsLiveTest, RefusalsCarryTheStatusLineAndTheBody) {
  const PDSSession feed = newAccount("refusals");
  auto wrong = publisher.CreateSession(feed.Handle, "not-the-password");
  ASSERT_FALSE(wrong);
  // The whole message is compared: the operation, the status line, then the PDS's body word for
  // word. A PDS that words its refusal differently fails here.
  EXPECT_EQ(wrong.error().message,
            R"(auth failed: 401 Unauthorized - {"error":"AuthenticationRequired","message":"Invalid identifier or password"})");

  // A fresh code and another e-mail address leave the handle as the only thing that can clash.
  auto code = publisher.CreateInviteCode(pds->adminPassword(), 1);
  ASSERT_TRUE(code);
  auto taken = publisher.CreateAccount(feed.Handle, "other@sorvane.test", kPassword, *code);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "create account failed: 400 Bad Request - "
                                   R"({"error":"InvalidRequest","message":"Handle already taken: refusals.sorvane.test"})");

  auto notAdmin = publisher.CreateInviteCode("wrong-admin-password", 1);
  ASSERT_FALSE(notAdmin);
  EXPECT_TRUE(notAdmin.error().message.starts_with("create invite failed: 401 Unauthorized - "))
      << notAdmin.error().message;
  // The password that was tried must not turn up in an error message, which may end up in a log.
  EXPECT_EQ(notAdmin.error().message.find("wrong-admin-password"), std::string::npos);
}

TEST_F(PdsLiveTest, DeleteAllPostsRemovesEveryPostAcrossPages) {
  const PDSSession feed = newAccount("manyposts");
  // One listing holds 100 records, so 105 posts take a second page of 5.
  for (int i = 0; i < 105; ++i) {
    // The empty key leaves the choice of a key open. A fixed one would be refused from the second
    // post on, as CreateRecordAtAKeyThatHoldsARecord shows.
    auto written = publisher.CreateRecord(feed, "app.bsky.feed.post", "",
                                          Post{"post " + std::to_string(i), "2026-01-02T03:04:05Z"});
    ASSERT_TRUE(written) << written.error().message;
  }
  // A record in another collection, to show that the deletion keeps to posts.
  ASSERT_TRUE(publisher.FollowAccount(feed, "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa"));

  const PostDeletion deletion = publisher.DeleteAllPosts(feed);
  EXPECT_FALSE(deletion.error) << deletion.error->message;
  EXPECT_EQ(deletion.deleted, 105);
  EXPECT_TRUE(records(feed.DID, "app.bsky.feed.post").empty());
  EXPECT_EQ(records(feed.DID, "app.bsky.graph.follow").size(), 1u) << "only posts go";

  // A second run on the emptied collection is a success with a count of 0, not an error.
  const PostDeletion nothing = publisher.DeleteAllPosts(feed);
  EXPECT_FALSE(nothing.error);
  EXPECT_EQ(nothing.deleted, 0);
}

TEST_F(PdsLiveTest, CreateRecordAtAKeyThatHoldsARecord) {
  const PDSSession feed = newAccount("rkeys");
  const std::string rkey = "3lbfcqxqs2s22";
  auto first = publisher.CreateRecord(feed, "app.bsky.feed.post", rkey, Post{"first", "2026-01-02T03:04:05Z"});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->uri, "at://" + feed.DID + "/app.bsky.feed.post/" + rkey);
  EXPECT_FALSE(first->cid.empty());

  // The PDS refuses a second record at the key; the first one stays readable there.
  auto second = publisher.CreateRecord(feed, "app.bsky.feed.post", rkey, Post{"second", "2026-01-02T03:04:05Z"});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message.starts_with("create record failed: 500 Internal Server Error - "))
      << second.error().message;
  // The refusal is a plain 500, so reading the key back is how a caller learns what it holds. An
  // equal cid means the first record's content is untouched.
  auto stored = publisher.GetRecord(feed, "app.bsky.feed.post", rkey);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->uri, first->uri);
  EXPECT_EQ(stored->cid, first->cid);
  EXPECT_EQ(stored->value["text"], "first");

  // Differs from the stored key in its last character only. The PDS answers 400 and not 404, so
  // "RecordNotFound" in the body is what tells a missing record from a bad request.
  auto missing = publisher.GetRecord(feed, "app.bsky.feed.post", "3lbfcqxqs2s23");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("get record failed: 400 Bad Request - ")) << missing.error().message;
  EXPECT_NE(missing.error().message.find("RecordNotFound"), std::string::npos);
}

TEST_F(PdsLiveTest, TakedownRestoreAndDelete) {
  const PDSSession feed = newAccount("moderated");
  const std::string& admin = pds->adminPassword();

  ASSERT_TRUE(publisher.TakedownAccount(admin, feed.DID, "domain-skip"));
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(takedown(feed.DID), (nlohmann::json{{"applied", true}, {"ref", "domain-skip"}}));
  auto blocked = publisher.CreateSession(feed.Handle, kPassword);
  ASSERT_FALSE(blocked);
  // The password is right, yet the status is the same 401 a wrong one gets; only AccountTakedown
  // in the body tells the two apart.
  EXPECT_TRUE(blocked.error().message.starts_with("auth failed: 401 Unauthorized - ")) << blocked.error().message;
  EXPECT_NE(blocked.error().message.find("AccountTakedown"), std::string::npos);

  ASSERT_TRUE(publisher.RestoreAccount(admin, feed.DID));
  // Restoring drops the reference as well: the whole object is compared, so a leftover "ref" would
  // fail.
  EXPECT_EQ(takedown(feed.DID), (nlohmann::json{{"applied", false}}));
  auto restored = publisher.CreateSession(feed.Handle, kPassword);
  ASSERT_TRUE(restored) << restored.error().message;

  ASSERT_TRUE(publisher.DeleteAccount(admin, feed.DID));
  EXPECT_FALSE(publisher.CreateSession(feed.Handle, kPassword));
  // Any status but 200 will do; the point is that the repo can no longer be listed.
  EXPECT_NE(read("com.atproto.repo.listRecords?repo=" + feed.DID + "&collection=app.bsky.feed.post").first, 200);
  EXPECT_TRUE(publisher.DeleteAccount(admin, feed.DID)) << "repeating the deletion is harmless";

  // The account is already gone by now, and the refusal is still the 401 for the password.
  auto wrongAdmin = publisher.TakedownAccount("wrong-admin-password", feed.DID, "domain-skip");
  ASSERT_FALSE(wrongAdmin);
  EXPECT_TRUE(wrongAdmin.error().message.starts_with("takedown account failed: 401 Unauthorized - "))
      << wrongAdmin.error().message;
}

}  // namespace
}  // namespace publish
