// The two multi-request operations, UpdateProfile (read, overlay, guarded write) and
// DeleteAllPosts (paged listing), against a scripted local PDS.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pds/pds_client.h"
#include "support/pds_fake.h"

namespace publish {
namespace {

using support::JsonReply;
using support::PdsFake;
using support::Reply;

// In order: DID, handle, access token, refresh token. The last is empty because the operations
// tested here send the access token alone.
const PDSSession kFeed{"did:plc:feed", "examplenews.sorvane.test", "access-TOKEN-1", ""};
const std::string kBearer = "Bearer access-TOKEN-1";
// These ids serve both to script the fake's replies and to pick out the requests it received, so
// they must match the ids the client puts in its paths.
const std::string kGetRecord = "com.atproto.repo.getRecord";
const std::string kPutRecord = "com.atproto.repo.putRecord";
const std::string kListRecords = "com.atproto.repo.listRecords";
const std::string kDeleteRecord = "com.atproto.repo.deleteRecord";

const BlobRef kAvatar{"blob", {"bafkreinew"}, "image/png", 1234};
// The same blob as kAvatar, in the key order the client writes for a blob it is given: $type, ref,
// mimeType, size. Bodies are compared as text, so this order counts; a blob that was stored, such
// as kOldAvatar, has its keys sorted instead.
const std::string kAvatarJson = R"({"$type":"blob","ref":{"$link":"bafkreinew"},"mimeType":"image/png","size":1234})";
// A stored profile with a field this service never writes. Stored records come back with
// their keys in sorted order at every level, so a record written back unchanged is byte-equal.
const std::string kStoredValue =
    R"({"$type":"app.bsky.actor.profile","avatar":{"$type":"blob","mimeType":"image/jpeg",)"
    R"("ref":{"$link":"bafkreiold"},"size":99},"banner":{"$type":"blob","mimeType":"image/jpeg",)"
    R"("ref":{"$link":"bafkreibanner"},"size":77},"description":"Old description","displayName":"Old Name"})";
// This and kBanner repeat pieces of kStoredValue character for character. Change them together, or
// the expected bodies no longer match what is overlaid.
const std::string kOldAvatar = R"({"$type":"blob","mimeType":"image/jpeg","ref":{"$link":"bafkreiold"},"size":99})";
const std::string kBanner = R"({"$type":"blob","mimeType":"image/jpeg","ref":{"$link":"bafkreibanner"},"size":77})";
// Built from kStoredValue, which must stay above it: globals in one source file are initialised
// from top to bottom.
const std::string kStored =
    R"({"uri":"at://did:plc:feed/app.bsky.actor.profile/self","cid":"bafyoldcid","value":)" + kStoredValue + "}";

// Builds the exact text of the expected putRecord request, including the newline that ends it. An
// empty swap leaves out swapRecord, as for a write with no stored version behind it; "bafyoldcid"
// adds ,"swapRecord":"bafyoldcid" before the closing brace.
std::string putBody(const std::string& record, const std::string& swap) {
  std::string body = R"({"repo":"did:plc:feed","collection":"app.bsky.actor.profile","rkey":"self","record":)" + record;
  if (!swap.empty()) body += R"(,"swapRecord":")" + swap + "\"";
  return body + "}\n";
}

// One row of the table: what the PDS returns on the read, what the caller gives, and the full body
// that must be written. An empty string or nullopt stands for a field that is not given.
struct ProfileCase {
  std::string name;
  Reply stored;  // the getRecord reply
  std::string displayName;
  std::string description;
  std::optional<BlobRef> avatar;
  std::string wantPut;
};

TEST(UpdateProfile, OverlaysTheGivenFieldsAndTheBotLabelOnWhatIsStored) {
  // An object left open on purpose: each row adds its fields, then the labels, then the closing
  // brace.
  const std::string fresh = R"({"$type":"app.bsky.actor.profile")";
  const std::string labels = R"("labels":{"$type":"com.atproto.label.defs#selfLabels","values":)";
  // Starts with a comma so it can follow the last field, and closes the labels object but not the
  // record. Since "labels" sorts after "displayName", adding it at the end keeps the keys in the
  // order the client writes.
  const std::string bot = "," + labels + R"([{"val":"bot"}]})";
  // kStoredValue without its closing brace, so fields can follow.
  const std::string stored = kStoredValue.substr(0, kStoredValue.size() - 1);
  // Wraps a changed value in the same uri and cid as kStored, so these rows too expect
  // "bafyoldcid" as the swap.
  auto storedReply = [](const std::string& value) {
    return JsonReply(200, R"({"uri":"at://did:plc:feed/app.bsky.actor.profile/self","cid":"bafyoldcid","value":)" +
                              value + "}");
  };
  const std::string otherLabel = "," + labels + R"([{"val":"!no-unauthenticated"}]})";
  // The rows fall in two groups. When the read gives a profile object, its fields stay unless a
  // new value is given, "bot" is added to the labels if it is not yet there, and the cid read goes
  // out as swapRecord. When it gives none (400, 500, HTML, or a value that is a string) a fresh
  // record is written without a swap, even in the row whose reply has a cid. Fields not given are
  // then left out, not written as empty strings.
  const ProfileCase cases[] = {
      {"no profile yet", JsonReply(400, R"({"error":"RecordNotFound","message":"Could not locate record"})"),
       "Example News", "Daily news", kAvatar,
       putBody(fresh + R"(,"avatar":)" + kAvatarJson + R"(,"description":"Daily news","displayName":"Example News")" +
                   bot + "}",
               "")},
      {"no profile yet, name only", JsonReply(400, R"({"error":"RecordNotFound"})"), "Example News", "", std::nullopt,
       putBody(fresh + R"(,"displayName":"Example News")" + bot + "}", "")},
      {"stored profile, new description", JsonReply(200, kStored), "", "New description", std::nullopt,
       putBody(R"({"$type":"app.bsky.actor.profile","avatar":)" + kOldAvatar + R"(,"banner":)" + kBanner +
                   R"(,"description":"New description","displayName":"Old Name")" + bot + "}",
               "bafyoldcid")},
      {"stored profile, new avatar", JsonReply(200, kStored), "", "", kAvatar,
       putBody(R"({"$type":"app.bsky.actor.profile","avatar":)" + kAvatarJson + R"(,"banner":)" + kBanner +
                   R"(,"description":"Old description","displayName":"Old Name")" + bot + "}",
               "bafyoldcid")},
      // A profile stored before the label came in: the label is the one change.
      {"stored profile, nothing given", JsonReply(200, kStored), "", "", std::nullopt,
       putBody(stored + bot + "}", "bafyoldcid")},
      {"stored profile already labelled", storedReply(stored + bot + "}"), "", "", std::nullopt,
       putBody(stored + bot + "}", "bafyoldcid")},
      {"stored profile with another self-label", storedReply(stored + otherLabel + "}"), "", "", std::nullopt,
       putBody(stored + "," + labels + R"([{"val":"!no-unauthenticated"},{"val":"bot"}]}})", "bafyoldcid")},
      {"stored labels of no known form", storedReply(stored + R"(,"labels":["bot"]})"), "", "", std::nullopt,
       putBody(stored + bot + "}", "bafyoldcid")},
      {"unreadable reply", JsonReply(200, "<html>busy</html>"), "Example News", "", std::nullopt,
       putBody(fresh + R"(,"displayName":"Example News")" + bot + "}", "")},
      {"value is not an object", JsonReply(200, R"({"cid":"bafyoldcid","value":"profile"})"), "Example News", "",
       std::nullopt, putBody(fresh + R"(,"displayName":"Example News")" + bot + "}", "")},
      {"server error", JsonReply(500, R"({"error":"InternalServerError"})"), "", "Daily news", std::nullopt,
       putBody(fresh + R"(,"description":"Daily news")" + bot + "}", "")},
  };
  PdsFake pds;
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake serves all rows. Without the reset the count of two requests below would take in
    // those of earlier rows.
    pds.reset();
    pds.script(kGetRecord, {c.stored});
    pds.reply(kPutRecord, 200, R"({"uri":"at://did:plc:feed/app.bsky.actor.profile/self","cid":"bafynew"})");
    Publisher publisher(pds.url());
    auto result = publisher.UpdateProfile(kFeed, c.displayName, c.description, c.avatar);
    ASSERT_TRUE(result) << result.error().message;

    const auto requests = pds.requests();
    // Exactly one read and then one write, also when the read failed: UpdateProfile does not
    // repeat it.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    // The colons of the DID go out unescaped in the query.
    EXPECT_EQ(requests[0].target,
              "/xrpc/com.atproto.repo.getRecord?repo=did:plc:feed&collection=app.bsky.actor.profile&rkey=self");
    EXPECT_EQ(requests[0].header("Authorization"), kBearer);
    EXPECT_EQ(requests[1].path, "/xrpc/" + kPutRecord);
    EXPECT_EQ(requests[1].header("Authorization"), kBearer);
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // Compared as text and not as parsed JSON, so a change in key order, spacing or the final
    // newline fails here too.
    EXPECT_EQ(requests[1].body, c.wantPut);
  }
}

TEST(UpdateProfile, AStaleSwapIsReportedWithoutASecondAttempt) {
  PdsFake pds;
  // The read gives a cid, so the write is guarded; the PDS then answers as if another writer had
  // changed the record in between.
  pds.reply(kGetRecord, 200, kStored);
  const std::string refusal = R"({"error":"InvalidSwap","message":"Record was at bafyothercid"})";
  pds.reply(kPutRecord, 400, refusal);
  auto result = Publisher(pds.url()).UpdateProfile(kFeed, "Example News", "", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "update profile failed: 400 Bad Request - " + refusal);
  // The one read and the one refused write. A retry after InvalidSwap would show up here as
  // further requests.
  EXPECT_EQ(pds.requests().size(), 2u);
}

// Builds a listRecords reply. Post keys reach the client only as the last part of each uri, so
// that is where the rkey goes. The cursor is put in without JSON escaping and must hold no quote
// or backslash; an empty one leaves the field out, which marks the last page.
std::string page(const std::vector<std::string>& rkeys, const std::string& cursor) {
  std::string body = R"({"records":[)";
  for (std::size_t i = 0; i < rkeys.size(); ++i) {
    if (i) body += ',';
    body += R"({"uri":"at://did:plc:feed/app.bsky.feed.post/)" + rkeys[i] + R"(","cid":"c","value":{}})";
  }
  body += "]";
  if (!cursor.empty()) body += R"(,"cursor":")" + cursor + "\"";
  return body + "}";
}

// Gives the keys of the deletions the client attempted, in order of arrival. Refused ones are
// included, so the list can be longer than the count DeleteAllPosts returns.
std::vector<std::string> deletedKeys(const PdsFake& pds) {
  std::vector<std::string> keys;
  for (const auto& request : pds.calls(kDeleteRecord)) {
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["repo"], "did:plc:feed");
    EXPECT_EQ(body["collection"], "app.bsky.feed.post");
    keys.push_back(body["rkey"]);
  }
  return keys;
}

// Returns the queries as they were sent, still percent-encoded, so that a test can check the
// escaping of the cursor.
std::vector<std::string> listingQueries(const PdsFake& pds) {
  std::vector<std::string> queries;
  for (const auto& request : pds.calls(kListRecords)) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), kBearer);
    queries.push_back(request.query);
  }
  return queries;
}

// The first request has no cursor parameter at all; later ones are this text with "&cursor=" and
// the value added.
const std::string kFirstListing = "repo=did:plc:feed&collection=app.bsky.feed.post&limit=100";

TEST(DeleteAllPosts, WalksThePagesAndStopsAtAFailingListingWithTheCountSoFar) {
  PdsFake pds;
  const std::string failure = R"({"error":"InternalServerError","message":"Internal Server Error"})";
  // The first cursor is made of characters that would break a query if sent as they are. A space
  // becomes +, and +, /, = and & become %2B, %2F, %3D and %26, so "3kbbb +/=&" must go out as
  // 3kbbb+%2B%2F%3D%26.
  pds.script(kListRecords, {JsonReply(200, page({"3kaaa", "3kbbb"}, "3kbbb +/=&")),
                            JsonReply(200, page({"3kccc"}, "3kccc")), JsonReply(500, failure)});
  pds.reply(kDeleteRecord, 200, "{}");
  const PostDeletion result = Publisher(pds.url()).DeleteAllPosts(kFeed);
  // Two posts from the first page and one from the second. The third listing fails, and the result
  // then holds both the count and the error, so a caller must look at both.
  EXPECT_EQ(result.deleted, 3);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->message, "list records failed: 500 Internal Server Error - " + failure);
  EXPECT_EQ(listingQueries(pds), (std::vector<std::string>{kFirstListing, kFirstListing + "&cursor=3kbbb+%2B%2F%3D%26",
                                                           kFirstListing + "&cursor=3kccc"}));
  EXPECT_EQ(deletedKeys(pds), (std::vector<std::string>{"3kaaa", "3kbbb", "3kccc"}));
}

TEST(DeleteAllPosts, EndsAtAnEmptyPageOrAMissingCursor) {
  // The last two numbers are the deletions and the listings expected. A missing cursor ends the
  // walk without another request, while a page with a cursor is followed: "empty second page"
  // makes 2 listings for 1 deletion. An empty page ends it even when it has a cursor, so "no posts
  // but a cursor" stops after 1.
  const struct {
    std::string name;
    std::vector<Reply> pages;
    int deleted;
    std::size_t listings;
  } cases[] = {
      {"no posts", {JsonReply(200, R"({"records":[]})")}, 0, 1},
      {"no posts but a cursor", {JsonReply(200, page({}, "next"))}, 0, 1},
      {"one page", {JsonReply(200, page({"3kaaa", "3kbbb"}, ""))}, 2, 1},
      {"empty second page", {JsonReply(200, page({"3kaaa"}, "3kaaa")), JsonReply(200, page({}, ""))}, 1, 2},
  };
  PdsFake pds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pds.reset();
    pds.script(kListRecords, c.pages);
    pds.reply(kDeleteRecord, 200, "{}");
    const PostDeletion result = Publisher(pds.url()).DeleteAllPosts(kFeed);
    EXPECT_FALSE(result.error) << result.error->message;
    EXPECT_EQ(result.deleted, c.deleted);
    EXPECT_EQ(pds.calls(kListRecords).size(), c.listings);
  }
}

TEST(DeleteAllPosts, FailedDeletionsAreNeitherCountedNorReported) {
  PdsFake pds;
  // The second uri has no slash and so yields no key. It is passed over without a deletion
  // request: four records listed, three keys attempted below.
  pds.reply(kListRecords, 200,
            R"({"records":[{"uri":"at://did:plc:feed/app.bsky.feed.post/3kaaa"},{"uri":"no-slash"},)"
            R"({"uri":"at://did:plc:feed/app.bsky.feed.post/3kbbb"},{"uri":"at://did:plc:feed/app.bsky.feed.post/3kccc"}]})");
  // Refuses every key but 3kbbb. The deletions before and after it fail, which shows that one
  // refusal does not stop the walk.
  pds.answer(kDeleteRecord, [](const support::ServedRequest& request, Reply& reply) {
    const bool refused = nlohmann::json::parse(request.body)["rkey"] != "3kbbb";
    reply = JsonReply(refused ? 400 : 200, refused ? R"({"error":"InvalidRequest"})" : "{}");
  });
  const PostDeletion result = Publisher(pds.url()).DeleteAllPosts(kFeed);
  EXPECT_FALSE(result.error);
  // Only the accepted deletion counts. The error stays empty because it tells of listings, not of
  // single deletions, so a caller cannot take an empty error to mean that all posts are gone.
  EXPECT_EQ(result.deleted, 1);
  EXPECT_EQ(deletedKeys(pds), (std::vector<std::string>{"3kaaa", "3kbbb", "3kccc"}));

  pds.reset();
  pds.reply(kListRecords, 200, page({"3kaaa", "3kbbb"}, ""));
  // Even when each deletion is refused with 401, the result is a count of 0 and no error.
  pds.reply(kDeleteRecord, 401, R"({"error":"AuthMissing"})");
  const PostDeletion none = Publisher(pds.url()).DeleteAllPosts(kFeed);
  EXPECT_FALSE(none.error);
  EXPECT_EQ(none.deleted, 0);
}

TEST(DeleteAllPosts, AnUndecodablePageEndsTheWalkWithTheCountSoFar) {
  PdsFake pds;
  // The second page is valid JSON with status 200, but "records" is an object where an array is
  // needed. The walk ends in an error, and the post deleted from the first page stays counted.
  pds.script(kListRecords, {JsonReply(200, page({"3kaaa"}, "3kaaa")), JsonReply(200, R"({"records":{}})")});
  pds.reply(kDeleteRecord, 200, "{}");
  const PostDeletion result = Publisher(pds.url()).DeleteAllPosts(kFeed);
  EXPECT_EQ(result.deleted, 1);
  ASSERT_TRUE(result.error);
  // Only the start is compared; what follows the colon is the decoder's own wording.
  EXPECT_TRUE(result.error->message.starts_with("decode com.atproto.repo.listRecords reply: ")) << result.error->message;
}

}  // namespace
}  // namespace publish
