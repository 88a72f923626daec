// The PDS client's requests and error texts, against a scripted local PDS.
#include "pds/pds_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/time.h"
#include "support/pds_fake.h"

namespace publish {
namespace {

using support::JsonReply;
using support::PdsFake;

// Drives a real Publisher over HTTP against a PdsFake that answers as scripted and records what it
// receives. The exchanges() table pairs a client call with the request the server must see and the
// error prefix it gives on failure; two tests walk that table, one with 200 replies and one with
// 401. The rest cover queries, decoding, transport failure and the follow calls, whose bodies hold
// a changing timestamp. A reply has to be scripted before the call that consumes it. The constants
// below appear in both scripted replies and expected requests, so they must change together.
const PDSSession kFeed{"did:plc:feed", "examplenews.sorvane.test", "access-TOKEN-1", "refresh-TOKEN-1"};
// kAdminAuth holds this text in base64, so a new password needs a new header constant as well. Its
// distinctive wording also lets the 401 test search error messages for it.
const std::string kAdminPassword = "admin-SECRET";
// The expected bodies in exchanges() spell this value out literally, so changing it here alone
// breaks the sign-in and account entries.
const std::string kFeedPassword = "feed-SECRET";
// "Basic " + base64("admin:admin-SECRET")
const std::string kAdminAuth = "Basic YWRtaW46YWRtaW4tU0VDUkVU";
// Must stay "Bearer " plus kFeed.AccessJwt: calls made on behalf of kFeed are expected to carry
// that token, while the admin calls carry kAdminAuth.
const std::string kBearer = "Bearer access-TOKEN-1";
// A fragment without its outer braces. The takedown and restore entries wrap it in "{" and their
// own "takedown" member to build the whole body.
const std::string kRepoRef = R"("subject":{"$type":"com.atproto.admin.defs#repoRef","did":"did:plc:feed"})";
// Carries the same DID, handle and tokens as kFeed, which is why the decoding test can compare the
// session field by field with kFeed. The didDoc and active members are extras that must not upset
// the decoder.
const std::string kSessionReply =
    R"({"did":"did:plc:feed","handle":"examplenews.sorvane.test","accessJwt":"access-TOKEN-1",)"
    R"("refreshJwt":"refresh-TOKEN-1","didDoc":{"id":"did:plc:feed"},"active":true})";

// Drops the value and keeps only success or the error, so operations with different result types
// fit the single std::function type in Exchange. Calls that yield no value, such as DeleteRecord,
// are returned without it.
template <class T>
common::Result<void> outcome(const common::Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// One operation as the PDS must see it.
struct Exchange {
  std::string name;
  // Takes the publisher as an argument because the table is built outside the fixture and does not
  // know the fake's URL.
  std::function<common::Result<void>(const Publisher&)> call;
  // Used twice: as the key under which the reply is scripted and, after "/xrpc/", as the path the
  // request must have.
  std::string methodId;
  std::string reply;  // the 200 reply's body
  std::string method;
  // An empty string here means that looking up the header must give an empty string, as for
  // CreateSession, which has no token yet.
  std::string authorization;
  std::string contentType;
  // Compared byte for byte, so member order, escaping and the newline that ends the JSON bodies
  // all count.
  std::string body;
  std::string failure;  // the error text's first part on another status
};

// Builds the table anew on each call. An operation added here is covered by both the 200 test and
// the 401 test, so its entry needs a decodable reply as well as an error prefix.
std::vector<Exchange> exchanges() {
  // The explicit length 11 keeps the two NUL bytes and the final \x01; without it the string would
  // stop at the first NUL, after 8 bytes. The blob is a local, so the UploadBlob lambda has to
  // capture it by value to outlive this function.
  const std::string blob(std::string("\x89PNG\r\n\x1a\n\0\0\x01", 11));
  return {
      {"CreateSession", [](const Publisher& p) { return outcome(p.CreateSession(kFeed.Handle, kFeedPassword)); },
       "com.atproto.server.createSession", kSessionReply, "POST", "", "application/json",
       R"({"identifier":"examplenews.sorvane.test","password":"feed-SECRET"})" "\n", "auth failed"},
      {"CreateAccountWithInvite",
       [](const Publisher& p) {
         // With an invite code the body ends in an "inviteCode" member; the next entry makes the
         // same call with an empty code.
         return outcome(p.CreateAccount(kFeed.Handle, "examplenews.sorvane.test@sorvane.test", kFeedPassword, "inv-1"));
       },
       "com.atproto.server.createAccount", kSessionReply, "POST", "", "application/json",
       R"({"handle":"examplenews.sorvane.test","email":"examplenews.sorvane.test@sorvane.test",)"
       R"("password":"feed-SECRET","inviteCode":"inv-1"})" "\n",
       "create account failed"},
      {"CreateAccountWithoutInvite",
       [](const Publisher& p) {
         // An empty code must leave "inviteCode" out of the body altogether, not send it as an
         // empty string.
         return outcome(p.CreateAccount(kFeed.Handle, "examplenews.sorvane.test@sorvane.test", kFeedPassword, ""));
       },
       "com.atproto.server.createAccount", kSessionReply, "POST", "", "application/json",
       R"({"handle":"examplenews.sorvane.test","email":"examplenews.sorvane.test@sorvane.test",)"
       R"("password":"feed-SECRET"})" "\n",
       "create account failed"},
      {"CreateInviteCode", [](const Publisher& p) { return outcome(p.CreateInviteCode(kAdminPassword, 1)); },
       "com.atproto.server.createInviteCode", R"({"code":"inv-1"})", "POST", kAdminAuth, "application/json",
       R"({"useCount":1})" "\n", "create invite failed"},
      {"UploadBlob", [blob](const Publisher& p) { return outcome(p.UploadBlob(kFeed, blob, "image/png")); },
       "com.atproto.repo.uploadBlob",
       R"({"blob":{"$type":"blob","ref":{"$link":"bafkreiblob"},"mimeType":"image/png","size":11}})", "POST",
       kBearer, "image/png", blob, "upload blob failed"},
      {"DeleteRecord", [](const Publisher& p) { return p.DeleteRecord(kFeed, "app.bsky.feed.post", "3kq2abcdefg22"); },
       "com.atproto.repo.deleteRecord", "{}", "POST", kBearer, "application/json",
       R"({"repo":"did:plc:feed","collection":"app.bsky.feed.post","rkey":"3kq2abcdefg22"})" "\n",
       "delete record failed"},
      {"DeleteAccount", [](const Publisher& p) { return p.DeleteAccount(kAdminPassword, "did:plc:feed"); },
       "com.atproto.admin.deleteAccount", "", "POST", kAdminAuth, "application/json",
       R"({"did":"did:plc:feed"})" "\n", "delete account failed"},
      {"TakedownAccount",
       [](const Publisher& p) { return p.TakedownAccount(kAdminPassword, "did:plc:feed", "domain-skip"); },
       "com.atproto.admin.updateSubjectStatus", "{}", "POST", kAdminAuth, "application/json",
       "{" + kRepoRef + R"(,"takedown":{"applied":true,"ref":"domain-skip"}})" "\n", "takedown account failed"},
      {"RestoreAccount", [](const Publisher& p) { return p.RestoreAccount(kAdminPassword, "did:plc:feed"); },
       "com.atproto.admin.updateSubjectStatus", "{}", "POST", kAdminAuth, "application/json",
       "{" + kRepoRef + R"(,"takedown":{"applied":false}})" "\n", "restore account failed"},
      {"CreateRecord",
       [](const Publisher& p) {
         return outcome(p.CreateRecord(kFeed, "app.bsky.feed.post", "3kq2abcdefg22",
                                       nlohmann::json{{"$type", "app.bsky.feed.post"}, {"text", "a <b>"}}));
       },
       "com.atproto.repo.createRecord", R"({"uri":"at://did:plc:feed/app.bsky.feed.post/3kq2abcdefg22","cid":"c1"})",
       "POST", kBearer, "application/json",
       R"({"repo":"did:plc:feed","collection":"app.bsky.feed.post","rkey":"3kq2abcdefg22",)"
       R"("record":{"$type":"app.bsky.feed.post","text":"a \u003cb\u003e"}})" "\n",
       "create record failed"},
      {"GetRecord", [](const Publisher& p) { return outcome(p.GetRecord(kFeed, "app.bsky.feed.post", "3kq2abcdefg22")); },
       "com.atproto.repo.getRecord", R"({"uri":"at://x","cid":"c1","value":{}})", "GET", kBearer, "", "",
       "get record failed"},
  };
}

// The directory tests derive from this fixture too, so they get a fresh fake and publisher for
// each test.
class PdsClientTest : public ::testing::Test {
 protected:
  // Declared before publisher because members are initialised in declaration order and publisher's
  // initialiser calls pds.url().
  PdsFake pds;
  Publisher publisher{pds.url()};
};

TEST_F(PdsClientTest, EachOperationSendsItsBodyAndAuthentication) {
  for (const Exchange& e : exchanges()) {
    SCOPED_TRACE(e.name);
    // Requests pile up in the fake, so without the reset the second operation would fail the check
    // for exactly one request.
    pds.reset();
    pds.reply(e.methodId, 200, e.reply);
    auto result = e.call(publisher);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(pds.requests().size(), 1u);
    // Copied, so the checks below do not depend on how long the list returned by requests() lives.
    const support::ServedRequest got = pds.requests().front();
    EXPECT_EQ(got.path, "/xrpc/" + e.methodId);
    EXPECT_EQ(got.method, e.method);
    EXPECT_EQ(got.header("Authorization"), e.authorization);
    EXPECT_EQ(got.header("Content-Type"), e.contentType);
    EXPECT_EQ(got.body, e.body);
  }
}

// The colons of the DID must reach the server as they are, not as %3A, and the parameters keep the
// order repo, collection, rkey.
TEST_F(PdsClientTest, GetRecordNamesTheRecordInTheQueryUnescaped) {
  pds.reply("com.atproto.repo.getRecord", 200,
            R"({"uri":"at://did:plc:feed/app.bsky.actor.profile/self","cid":"bafyprofile",)"
            R"("value":{"$type":"app.bsky.actor.profile","displayName":"Example"}})");
  auto record = publisher.GetRecord(kFeed, "app.bsky.actor.profile", "self");
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->uri, "at://did:plc:feed/app.bsky.actor.profile/self");
  EXPECT_EQ(record->cid, "bafyprofile");
  EXPECT_EQ(record->value["displayName"], "Example");
  EXPECT_EQ(pds.requests().at(0).query, "repo=did:plc:feed&collection=app.bsky.actor.profile&rkey=self");
}

// For CreateSession the message becomes "auth failed: 401 Unauthorized - " followed by the
// untouched reply body. The error also carries the status as a number and, as its code, the
// "error" member of that body.
TEST_F(PdsClientTest, AnyStatusBut200FailsWithStatusLineAndBody) {
  const std::string refusal = R"({"error":"AuthenticationRequired","message":"Invalid identifier or password"})";
  for (const Exchange& e : exchanges()) {
    SCOPED_TRACE(e.name);
    pds.reset();
    pds.reply(e.methodId, 401, refusal);
    auto result = e.call(publisher);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, e.failure + ": 401 Unauthorized - " + refusal);
    EXPECT_EQ(result.error().kind, common::ErrorKind::HttpStatus);
    EXPECT_EQ(result.error().status, 401);
    EXPECT_EQ(result.error().code, "AuthenticationRequired");
    // These are the credentials the table's calls send; the error text may quote the server's
    // reply but must not quote the request.
    for (const std::string& secret : {kAdminPassword, kFeedPassword, kFeed.AccessJwt}) {
      EXPECT_EQ(result.error().message.find(secret), std::string::npos);
    }
    EXPECT_EQ(pds.requests().size(), 1u) << "no retry";
  }
}

// The 201 and 202 replies carry a perfectly decodable session, so only the status can make the
// call fail. A 204 has no content, hence its empty body.
TEST_F(PdsClientTest, OtherSuccessCodesAreFailuresToo) {
  for (int status : {201, 202, 204}) {
    pds.reset();
    pds.script("com.atproto.server.createSession", {JsonReply(status, status == 204 ? "" : kSessionReply)});
    auto session = publisher.CreateSession(kFeed.Handle, kFeedPassword);
    ASSERT_FALSE(session) << status;
    EXPECT_TRUE(session.error().message.starts_with("auth failed: " + std::to_string(status) + " ")) << status;
  }
}

// The four replies are scripted together and are told apart by method id, so the calls below each
// find their own.
TEST_F(PdsClientTest, DecodesTheRepliesItReads) {
  pds.reply("com.atproto.server.createSession", 200, kSessionReply);
  pds.reply("com.atproto.server.createInviteCode", 200, R"({"code":"localhost-abcde-fghij"})");
  pds.reply("com.atproto.repo.uploadBlob", 200,
            R"({"blob":{"$type":"blob","ref":{"$link":"bafkreiavatar"},"mimeType":"image/png","size":4200}})");
  pds.reply("com.atproto.repo.createRecord", 200,
            R"({"uri":"at://did:plc:feed/app.bsky.feed.post/3kq2abcdefg22","cid":"bafypost","commit":{}})");

  auto session = publisher.CreateSession(kFeed.Handle, kFeedPassword);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->DID, kFeed.DID);
  EXPECT_EQ(session->Handle, kFeed.Handle);
  EXPECT_EQ(session->AccessJwt, kFeed.AccessJwt);
  EXPECT_EQ(session->RefreshJwt, kFeed.RefreshJwt);

  auto code = publisher.CreateInviteCode(kAdminPassword, 1);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, "localhost-abcde-fghij");

  // The data sent is 9 bytes long while the reply says 4200, which shows that Size is taken from
  // the reply and not from the data.
  auto blob = publisher.UploadBlob(kFeed, "png bytes", "image/png");
  ASSERT_TRUE(blob) << blob.error().message;
  EXPECT_EQ(blob->Type, "blob");
  EXPECT_EQ(blob->Ref.Link, "bafkreiavatar");
  EXPECT_EQ(blob->MimeType, "image/png");
  EXPECT_EQ(blob->Size, 4200);
  // Written back exactly as a record field.
  common::json::Writer w;
  w.value(*blob);
  // The writer is given up by the move and must not be used after this line.
  EXPECT_EQ(std::move(w).finish(),
            R"({"$type":"blob","ref":{"$link":"bafkreiavatar"},"mimeType":"image/png","size":4200})" "\n");

  // An empty record is enough, since the fake answers with its scripted uri and cid whatever the
  // record holds.
  auto created = publisher.CreateRecord(kFeed, "app.bsky.feed.post", "3kq2abcdefg22", nlohmann::json::object());
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->uri, "at://did:plc:feed/app.bsky.feed.post/3kq2abcdefg22");
  EXPECT_EQ(created->cid, "bafypost");
}

// Each reply contains the access token, and the exact comparison proves the message does not
// repeat it. The three cases fail at different stages: cut-off JSON, valid JSON that is an array,
// and an object whose did is a number. The first text is 49 bytes long with an open string, so the
// fault is placed at byte 50, just past its end.
TEST_F(PdsClientTest, UndecodableSuccessIsAnErrorThatQuotesNothingOfTheReply) {
  const struct {
    std::string reply;
    std::string error;
  } cases[] = {
      {R"({"did":"did:plc:feed","accessJwt":"access-TOKEN-1)",
       "decode com.atproto.server.createSession reply: invalid JSON at byte 50"},
      {R"(["access-TOKEN-1"])", "decode com.atproto.server.createSession reply: not a JSON object"},
      {R"({"did":7,"accessJwt":"access-TOKEN-1"})",
       "decode com.atproto.server.createSession reply: type must be string, but is number"},
  };
  for (const auto& c : cases) {
    pds.reset();
    pds.reply("com.atproto.server.createSession", 200, c.reply);
    auto session = publisher.CreateSession(kFeed.Handle, kFeedPassword);
    ASSERT_FALSE(session) << c.reply;
    EXPECT_EQ(session.error().message, c.error);
  }
}

TEST_F(PdsClientTest, TransportErrorsAreTheClientsOwn) {
  // Keeps the address after the fake is gone: the inner scope destroys the server before the call,
  // so the client has a well-formed URL that nobody answers.
  std::string closed;
  {
    PdsFake gone;
    closed = gone.url();
  }
  Publisher unreachable(closed);
  auto session = unreachable.CreateSession(kFeed.Handle, kFeedPassword);
  ASSERT_FALSE(session);
  // Only the start is compared, because the reason after the colon comes from the failed
  // connection. No "auth failed" prefix is expected here, unlike on a bad status.
  EXPECT_TRUE(session.error().message.starts_with("Post \"" + closed + "/xrpc/com.atproto.server.createSession\": "))
      << session.error().message;
  EXPECT_EQ(session.error().message.find(kFeedPassword), std::string::npos);
}

TEST_F(PdsClientTest, FollowWritesAFollowRecordWithTheTimeInUtc) {
  pds.reply("com.atproto.repo.createRecord", 200, R"({"uri":"at://did:plc:feed/app.bsky.graph.follow/3k","cid":"c"})");
  // Times taken before and after the call bracket createdAt, which the client sets from its own
  // clock and the test cannot know exactly.
  const std::string before = common::FormatRFC3339(common::Time::Now().InUtc());
  ASSERT_TRUE(publisher.FollowAccount(kFeed, "did:plc:target"));
  const std::string after = common::FormatRFC3339(common::Time::Now().InUtc());

  const auto calls = pds.calls("com.atproto.repo.createRecord");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), kBearer);
  // The body goes straight from "collection" to "record": a follow sends no rkey, unlike the
  // CreateRecord entry in the table.
  const std::string prefix =
      R"({"repo":"did:plc:feed","collection":"app.bsky.graph.follow","record":{"$type":"app.bsky.graph.follow",)"
      R"("subject":"did:plc:target","createdAt":")";
  const std::string suffix = "\"}}\n";
  const std::string& body = calls[0].body;
  // Must stop the test on a mismatch, since the cut below relies on both ends being present to
  // compute its length.
  ASSERT_TRUE(body.starts_with(prefix) && body.ends_with(suffix)) << body;
  const std::string createdAt = body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
  std::string shape = createdAt;
  // Digits become D and other characters stay, so 07:08:09Z turns into DD:DD:DDZ; a fraction or a
  // numeric offset would spoil the shape. The cast is needed because isdigit is undefined for
  // negative char values.
  for (char& c : shape) c = std::isdigit(static_cast<unsigned char>(c)) ? 'D' : c;
  EXPECT_EQ(shape, "DDDD-DD-DDTDD:DD:DDZ") << createdAt;
  // Text order equals time order here because the fields are zero-padded, run from year to second
  // and are all in UTC. Equality is allowed, as the whole call can fit within one second.
  EXPECT_LE(before, createdAt);
  EXPECT_LE(createdAt, after);

  pds.reset();
  pds.reply("com.atproto.repo.createRecord", 400, R"({"error":"InvalidRequest"})");
  auto refused = publisher.FollowAccount(kFeed, "did:plc:target");
  ASSERT_FALSE(refused);
  // The prefix is "follow failed", although the same method id gives "create record failed" when
  // reached through CreateRecord.
  EXPECT_EQ(refused.error().message, R"(follow failed: 400 Bad Request - {"error":"InvalidRequest"})");
}

class FollowAsDirectoryTest : public PdsClientTest {
 protected:
  // Runs after the publisher is constructed, so the tests rely on the variables being read later
  // than the constructor. The last argument 1 overwrites values inherited from the environment.
  void SetUp() override {
    setenv("DIRECTORY_HANDLE", "directory.sorvane.test", 1);
    setenv("DIRECTORY_PASSWORD", "directory-SECRET", 1);
  }
  void TearDown() override {
    unsetenv("DIRECTORY_HANDLE");
    unsetenv("DIRECTORY_PASSWORD");
  }
};

// The sign-in reply supplies both the repo and the bearer token of the second request. It has no
// refreshJwt and the record reply has no cid, and the follow must succeed all the same.
TEST_F(FollowAsDirectoryTest, SignsInAsTheDirectoryAndFollows) {
  pds.reply("com.atproto.server.createSession", 200,
            R"({"did":"did:plc:directory","handle":"directory.sorvane.test","accessJwt":"dir-TOKEN"})");
  pds.reply("com.atproto.repo.createRecord", 200, R"({"uri":"at://did:plc:directory/app.bsky.graph.follow/3k"})");
  ASSERT_TRUE(publisher.FollowAsDirectory("did:plc:feed"));

  const auto requests = pds.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"identifier":"directory.sorvane.test","password":"directory-SECRET"})" "\n");
  EXPECT_EQ(requests[1].path, "/xrpc/com.atproto.repo.createRecord");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer dir-TOKEN");
  // Compared only up to the subject, because createdAt follows it and differs on every run.
  EXPECT_TRUE(requests[1].body.starts_with(
      R"({"repo":"did:plc:directory","collection":"app.bsky.graph.follow","record":{"$type":"app.bsky.graph.follow","subject":"did:plc:feed",)"))
      << requests[1].body;

  // A new sign-in on every call: no session is kept.
  ASSERT_TRUE(publisher.FollowAsDirectory("did:plc:other"));
  EXPECT_EQ(pds.calls("com.atproto.server.createSession").size(), 2u);
}

TEST_F(FollowAsDirectoryTest, AFailedSignInIsReportedAndNothingIsFollowed) {
  pds.reply("com.atproto.server.createSession", 401, R"({"error":"AuthenticationRequired"})");
  auto result = publisher.FollowAsDirectory("did:plc:feed");
  ASSERT_FALSE(result);
  // The two prefixes nest: the directory step puts its own in front of the complete CreateSession
  // error.
  EXPECT_EQ(result.error().message,
            R"(directory login failed: auth failed: 401 Unauthorized - {"error":"AuthenticationRequired"})");
  EXPECT_TRUE(pds.calls("com.atproto.repo.createRecord").empty());
}

// A missing setting counts as success with nothing to do, not as an error, and an empty value is
// treated like an unset one.
TEST_F(FollowAsDirectoryTest, WithoutEitherVariableNothingIsSent) {
  for (const char* missing : {"DIRECTORY_HANDLE", "DIRECTORY_PASSWORD"}) {
    // Restores both variables, since the previous pass left one of them empty; that way just one
    // is missing at a time.
    SetUp();
    unsetenv(missing);
    EXPECT_TRUE(publisher.FollowAsDirectory("did:plc:feed")) << missing;
    setenv(missing, "", 1);
    EXPECT_TRUE(publisher.FollowAsDirectory("did:plc:feed")) << missing;
  }
  // Covers all four calls of the loop, as the fake is not reset in between.
  EXPECT_TRUE(pds.requests().empty());
}

}  // namespace
}  // namespace publish
