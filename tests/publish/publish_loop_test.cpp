// The publish loop's cycles and the feed account operations.
#include "publish/feed_accounts.h"
#include "publish/feed_cleanup.h"
#include "pds/pds_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/settings.h"
#include "node/crawler.h"
#include "feeds/item_store.h"
#include "handle/handle.h"
#include "publish/publish_loop.h"
#include "publish/publisher.h"
#include "publish_loop_fixture.h"
#include "publish_rows.h"

namespace publish {
namespace {

using namespace loop_fixture;
using common::Time;
using rows::addFeed;
using rows::addItem;

// Two feeds may publish, so a cycle of 50 gives each 25 items: alpha's even numbers 0 to 48 and
// beta's odd numbers 1 to 49. Items 50 and 51 are the 26th of their feeds and wait for the second
// cycle. The held and dead feeds have older items, so a selection that ignored either status would
// put those first among the posts.
TEST_F(PublishLoopTest, CycleTakesTheOldestFiftyItemsOfApprovedPassingFeedsInOrder) {
  addFeed(*db, {.url = "alpha.test/feed", .account = "alpha.sorvane.test"});
  addFeed(*db, {.url = "beta.test/feed", .account = "beta.sorvane.test"});
  addFeed(*db, {.url = "held.test/feed", .publishStatus = "hold", .account = "held.sorvane.test"});
  addFeed(*db, {.url = "dead.test/feed", .status = "dead", .account = "dead.sorvane.test"});
  const Time base = Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
  // Older than everything else, but never to be posted.
  addItem(*db, {"held.test/feed", "h1", base.Add(std::chrono::hours(-2)), "Held", "https://held.test/1"});
  addItem(*db, {"dead.test/feed", "d1", base.Add(std::chrono::hours(-2)), "Dead", "https://dead.test/1"});
  // This item belongs to an approved feed and is older than alpha's other items, so its
  // publication time is the one thing that keeps it out of the cycle.
  const int64_t posted = addItem(*db, {"alpha.test/feed", "p1", base.Add(std::chrono::hours(-1)), "Posted", ""});
  ASSERT_TRUE(db->Exec("UPDATE items SET published_at = NOW(), published_uri = 'at://x' WHERE id = $1", (long long)posted));

  // 52 items, stored newest first, alternating between the two feeds; items 48 and 49 share
  // their discovery time and keep their stored order.
  std::vector<int64_t> oldestFirst(52);
  // Counting down makes ids run against time: item 51 gets the lowest id and item 0 the highest,
  // so posting by id would fail. Item 49 is given item 48's second and is stored before it, which
  // gives it the lower id. Publication dates lie five minutes after discovery for every item, so
  // they leave the order unchanged.
  for (int i = 51; i >= 0; --i) {
    const std::string feed = i % 2 ? "beta.test/feed" : "alpha.test/feed";
    const Time discovered = base.Add(std::chrono::seconds(i == 49 ? 48 : i));
    oldestFirst[size_t(i)] = addItem(*db, {feed, "g" + std::to_string(i), discovered, "Item " + std::to_string(i),
                                           "https://" + feed.substr(0, feed.find('/')) + "/post/" + std::to_string(i),
                                           discovered.Add(std::chrono::minutes(5))});
  }
  std::swap(oldestFirst[48], oldestFirst[49]);  // same time: the lower id first

  std::string out = run([&] { loop.RunCycle(); });
  std::vector<nlohmann::json> records = postedRecords(pds);
  ASSERT_EQ(records.size(), 50u) << out;
  // The expected values are read back from the row that should be n-th, so one loop checks order,
  // text and account together. For alpha.test/feed the repo must be did:plc:alpha.
  for (size_t n = 0; n < records.size(); ++n) {
    auto item = db->QueryRow("SELECT title, feed_url FROM items WHERE id = $1", (long long)oldestFirst[n]);
    std::string title, feed;
    ASSERT_TRUE(item.Scan(&title, &feed));
    EXPECT_EQ(records[n]["record"]["embed"]["external"]["title"], title) << n;
    EXPECT_EQ(records[n]["repo"], "did:plc:" + feed.substr(0, feed.find('.'))) << n;
    // The link travels as a short link of the service.
    EXPECT_TRUE(records[n]["record"]["embed"]["external"]["uri"].get<std::string>().starts_with(
        "https://" + common::Settings::Get().shortLinkHost + "/"));
    // The stored address must name the repo and record key of the very request that carried the
    // item, so an address saved to a neighbouring row would show here.
    EXPECT_EQ(publishedUri(oldestFirst[n]), "at://" + records[n]["repo"].get<std::string>() + "/app.bsky.feed.post/" +
                                                records[n]["rkey"].get<std::string>());
  }
  // Each account signed in once and kept its session for the cycle.
  EXPECT_EQ(pds.calls("com.atproto.server.createSession").size(), 2u);
  EXPECT_NE(out.find("Publish: shortened https://alpha.test/post/0 -> https://"), std::string::npos) << out;
  EXPECT_NE(out.find("Publish: Item 0 -> alpha.sorvane.test\n"), std::string::npos) << out;
  EXPECT_FALSE(publishedUri(oldestFirst[50]));

  // The next cycle takes the remaining two, with the cached sessions; then nothing is left.
  (void)run([&] { loop.RunCycle(); });
  (void)run([&] { loop.RunCycle(); });
  // The second cycle posts items 50 and 51 and the third finds nothing, so the total stays at 50 +
  // 2. An item posted twice would raise it.
  EXPECT_EQ(postedRecords(pds).size(), 52u);
  EXPECT_EQ(pds.calls("com.atproto.server.createSession").size(), 2u);
  EXPECT_TRUE(publishedUri(oldestFirst[50]));
  EXPECT_TRUE(publishedUri(oldestFirst[51]));
}

// A feed's javascript: link is neither shortened nor put on the card, and neither it nor a
// title with line breaks can add a line of its own to the log.
TEST_F(PublishLoopTest, LinkOfAnotherSchemeIsPostedWithoutCardAndLoggedOnOneLine) {
  addFeed(*db, {.url = "alpha.test/feed", .account = "alpha.sorvane.test"});
  const Time at = Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
  // The title's second line is worded like the loop's own summary and the link holds a line break
  // too, so either one printed unescaped would appear as a separate line of output.
  const int64_t id = addItem(*db, {"alpha.test/feed", "g1", at, "Hi\r\nPublish: 99 posted", "javascript:alert(1)//\nX"});
  std::string out = run([&] { loop.RunCycle(); });
  std::vector<nlohmann::json> records = postedRecords(pds);
  ASSERT_EQ(records.size(), 1u) << out;
  EXPECT_FALSE(records[0]["record"].contains("embed")) << records[0];
  EXPECT_TRUE(publishedUri(id));
  // Starting at -1 means the zero expected below can come only from the query.
  int64_t links = -1;
  ASSERT_TRUE(db->QueryRow("SELECT count(*) FROM short_urls").Scan(&links));
  EXPECT_EQ(links, 0);
  // The whole output is compared rather than searched, so one extra line fails the test. Line
  // breaks in the title and link must appear as a backslash and a letter.
  EXPECT_EQ(out,
            "Publish: item " + std::to_string(id) +
                " links to javascript:alert(1)//\\nX, not http or https: posted without its link\n"
                "Publish: Hi\\r\\nPublish: 99 posted -> alpha.sorvane.test\n"
                "Publish: 1 posted, 0 failed, 0 feeds with errors\n");
}

// Every post is refused, so the second item shows what became of the session after the first
// refusal. An evicted session forces a second sign-in; a kept one serves both items, and the count
// stays at one.
TEST_F(PublishLoopTest, RefusedPostEvictsTheSessionOnlyWhenItLooksLikeAnAuthenticationFailure) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool evicted;
  };
  // Status 401 evicts by itself, while with status 400 the error name decides. The last message
  // contains "auth" inside "author", so searching the message text would evict a session that
  // still works.
  const std::vector<Case> cases = {
      {"401", 401, R"({"error":"AuthMissing","message":"Authentication Required"})", true},
      {"ExpiredToken", 400, R"({"error":"ExpiredToken","message":"Token has expired"})", true},
      {"InvalidToken", 400, R"({"error":"InvalidToken","message":"Token could not be verified"})", true},
      {"plain 400", 400, R"({"error":"InvalidRequest","message":"Invalid record"})", false},
      {"400 whose text says auth", 400, R"({"error":"InvalidRequest","message":"author is not the repo's owner"})",
       false},
  };
  addFeed(*db, {.url = "evict.test/feed", .account = "evict.sorvane.test"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Items, sessions and recorded calls of the previous case would distort the counts below, so
    // all three are emptied. The refusal is set after scriptPds so that it is the answer in force
    // for createRecord.
    ASSERT_TRUE(db->Exec("DELETE FROM items"));
    loop.sessions.clear();
    pds.reset();
    scriptPds();
    pds.reply("com.atproto.repo.createRecord", c.status, c.body);
    const Time t = Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
    const int64_t first = addItem(*db, {"evict.test/feed", "e1", t, "One", ""});
    const int64_t second = addItem(*db, {"evict.test/feed", "e2", t.Add(std::chrono::seconds(1)), "Two", ""});

    std::string out = run([&] { loop.RunCycle(); });
    // A refused post does not end the feed's turn: the second item is still sent in the same
    // cycle.
    EXPECT_EQ(pds.calls("com.atproto.repo.createRecord").size(), 2u);
    EXPECT_EQ(pds.calls("com.atproto.server.createSession").size(), c.evicted ? 2u : 1u);
    // In the evicting cases the second refusal removes the renewed session as well, so the cache
    // ends without this account.
    EXPECT_EQ(loop.sessions.contains("evict.sorvane.test"), !c.evicted);
    EXPECT_NE(out.find("Publish: failed item " + std::to_string(first) + ": create record failed: " +
                       std::to_string(c.status)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(c.body), std::string::npos) << out;
    // Both stay unpublished: a later cycle tries them again, or after their back-off where
    // the PDS found the record invalid.
    EXPECT_FALSE(publishedUri(first));
    EXPECT_FALSE(publishedUri(second));
  }
}

// A refused sign-in leads to an invite code and then to createAccount, whose 400 ends the attempts
// for this account in the cycle. The other two items then fail without a request, which is why
// three failures come with one printed line and one call of each kind.
TEST_F(PublishLoopTest, AccountThatCannotBeCreatedIsTriedAndPrintedOncePerCycle) {
  // What the PDS answers for a handle it will not give out.
  const std::string refusal = R"({"error":"InvalidHandle","message":"Handle too short"})";
  pds.reply("com.atproto.server.createSession", 401,
            R"({"error":"AuthenticationRequired","message":"Invalid identifier or password"})");
  pds.reply("com.atproto.server.createInviteCode", 200, R"({"code":"inv-1"})");
  pds.reply("com.atproto.server.createAccount", 400, refusal);
  addFeed(*db, {.url = "ab.com/feed"});
  const std::string account = handle::DeriveHandleFromFeed("ab.com/feed");
  // The messages expected below are built from this derived handle, so the test stops here if the
  // derivation gives another name.
  ASSERT_EQ(account, "ab-news." + common::Settings::Get().serviceDomain);
  const Time t = Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
  for (int i = 0; i < 3; ++i) addItem(*db, {"ab.com/feed", "s" + std::to_string(i), t.Add(std::chrono::seconds(i)), "S", ""});

  const std::string line = "Publish: failed to create account " + account +
                           ": create account failed: 400 Bad Request - " + refusal + "\n";
  for (size_t cycle = 1; cycle <= 2; ++cycle) {
    std::string out = run([&] { loop.RunCycle(); });
    EXPECT_EQ(out, line + "Publish: 0 posted, 3 failed, 1 feeds with errors\n");
    // One sign-in per cycle serves three items; trying each item separately would give 3 and then
    // 6.
    EXPECT_EQ(pds.calls("com.atproto.server.createSession").size(), cycle);
    // The code the refused creation left unused is the next creation's.
    EXPECT_EQ(pds.calls("com.atproto.server.createInviteCode").size(), 1u);
    EXPECT_EQ(pds.calls("com.atproto.server.createAccount").size(), cycle);
    EXPECT_EQ(nlohmann::json::parse(pds.calls("com.atproto.server.createAccount").back().body)["inviteCode"], "inv-1");
  }
  // The substring drops the nine characters of "Publish: " and the closing line break, hence the
  // length of size - 10. The count is 2 after two cycles with three failed items each, so a feed
  // is charged once per cycle and not once per item.
  EXPECT_EQ(text("SELECT publish_error || ' | ' || publish_failures FROM feeds"),
            line.substr(9, line.size() - 10) + " | 2");
  EXPECT_TRUE(postedRecords(pds).empty());
  // The optional tells NULL from an empty string. A derived handle that never signed in must not
  // be saved as the feed's account.
  std::optional<std::string> stored;
  ASSERT_TRUE(db->QueryRow("SELECT publish_account FROM feeds WHERE url = 'ab.com/feed'").Scan(&stored));
  EXPECT_FALSE(stored);
}

TEST_F(PublishLoopTest, FailedInviteSkipsTheItemWithItsLine) {
  // The refused sign-in sends the loop on to account creation, which begins with the invite code.
  // The second refusal ends the attempt there, so createAccount is not reached and the item counts
  // as failed.
  pds.reply("com.atproto.server.createSession", 401, R"({"error":"AuthenticationRequired","message":"x"})");
  pds.reply("com.atproto.server.createInviteCode", 401, R"({"error":"AuthMissing","message":"Authentication Required"})");
  addFeed(*db, {.url = "invite.test/feed", .account = "invite.sorvane.test"});
  addItem(*db, {"invite.test/feed", "i1", Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0), "I", ""});
  std::string out = run([&] { loop.RunCycle(); });
  EXPECT_EQ(out, "Publish: failed to create invite for invite.sorvane.test: create invite failed: 401 Unauthorized - "
                 R"({"error":"AuthMissing","message":"Authentication Required"})" "\n"
                 "Publish: 0 posted, 1 failed, 1 feeds with errors\n");
  EXPECT_TRUE(pds.calls("com.atproto.server.createAccount").empty());
  // The administrator password goes only into the Basic authentication, never into a line.
  EXPECT_EQ(out.find(kAdminPassword), std::string::npos);
}

// A feed's share is the limit divided by the number of feeds with waiting items, rounded up: 50 /
// 3 gives 17. The quiet and late feeds use only 1 and 2 places, and what they leave is not passed
// to the busy feed, so the claim returns 20 items and not 50.
TEST_F(PublishLoopTest, FeedsTakeTurnsEachUpToItsShareOfTheCycle) {
  const Time base = Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
  addFeed(*db, {.url = "busy.test/feed", .account = "busy.sorvane.test"});
  addFeed(*db, {.url = "quiet.test/feed", .account = "quiet.sorvane.test"});
  addFeed(*db, {.url = "late.test/feed", .account = "late.sorvane.test"});
  // All sixty are older than anything in the other two feeds, so ordering by date alone would fill
  // the 50 places from this feed.
  for (int i = 0; i < 60; ++i)
    addItem(*db, {"busy.test/feed", "b" + std::to_string(i), base.Add(std::chrono::seconds(i)), "", ""});
  const int64_t quiet = addItem(*db, {"quiet.test/feed", "q", base.Add(std::chrono::hours(1)), "", ""});
  const int64_t late1 = addItem(*db, {"late.test/feed", "l1", base.Add(std::chrono::hours(2)), "", ""});
  const int64_t late2 = addItem(*db, {"late.test/feed", "l2", base.Add(std::chrono::hours(3)), "", ""});

  // A lease of zero seconds runs out at once and leaves the rows free. The last claim of this test
  // needs that: with 17 of the 60 busy items still held, only 43 would remain for its 50 places.
  auto items = feeds::ClaimUnpublishedItems(*crawler.db, 50, std::chrono::seconds(0), crawler.node.name);
  ASSERT_TRUE(items) << items.error().message;
  std::vector<std::string> order;
  for (const feeds::Item& item : *items) order.push_back(item.GUID);
  // Turn by turn, oldest first within a turn; three feeds share 50 items, 17 each at most.
  ASSERT_EQ(order.size(), 17u + 1 + 2);
  // The first turn is b0, q, l1 by time. In the second the quiet feed has nothing left, which
  // gives b1, l2. From the third turn the busy feed goes on alone up to its 17th item, b16.
  EXPECT_EQ((std::vector<std::string>(order.begin(), order.begin() + 5)),
            (std::vector<std::string>{"b0", "q", "l1", "b1", "l2"}));
  EXPECT_EQ(order.back(), "b16");
  EXPECT_EQ((*items)[1].ID, quiet);
  EXPECT_EQ((*items)[2].ID, late1);
  EXPECT_EQ((*items)[4].ID, late2);
  // A single feed has the whole cycle.
  ASSERT_TRUE(db->Exec("UPDATE items SET published_at = NOW() WHERE feed_url <> 'busy.test/feed'"));
  EXPECT_EQ(feeds::ClaimUnpublishedItems(*crawler.db, 50, std::chrono::seconds(0), crawler.node.name)->size(), 50u);
}

// Items are ordered by publication date, and by discovery time where they have none, so a feed's
// first document can be posted in the order it was written.
TEST_F(PublishLoopTest, ABacklogIsPostedOldestFirstByItsDates) {
  using namespace std::chrono_literals;
  addFeed(*db, {.url = "news.test/feed", .account = "news.sorvane.test"});
  addFeed(*db, {.url = "other.test/feed", .account = "other.sorvane.test"});
  const Time found = Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);  // one document's items share it
  const Time april = Time::FromCivil(2024, 4, 1, 0, 0, 0, 0, 0);
  struct Entry {
    std::string feed, guid;
    Time published;  // none: dated by its discovery
    Time discovered;
  };
  // In the documents' order: mostly newest first, one out of place, two of one date, and
  // undated ones, one of them found in March by an earlier check.
  const std::vector<Entry> stored = {
      {"news.test/feed", "n-undated-march", {}, april.Add(-7 * 24h)},
      {"news.test/feed", "n-apr3", april.Add(48h), found},
      {"news.test/feed", "n-undated", {}, found},
      {"news.test/feed", "n-apr1", april, found},
      {"news.test/feed", "n-apr2a", april.Add(24h), found},
      {"news.test/feed", "n-apr2b", april.Add(24h), found},
      {"news.test/feed", "n-march", april.Add(-10 * 24h), found},
      {"other.test/feed", "o-apr5", april.Add(96h), found},
      {"other.test/feed", "o-apr4", april.Add(72h), found},
  };
  // By date, news.test runs n-march (22 March), n-undated-march (25 March, its discovery), n-apr1,
  // n-apr2a, n-apr2b, n-apr3 and n-undated (1 May, its discovery). The two items of 2 April share
  // every date and keep their stored order.
  for (const Entry& e : stored)
    addItem(*db, {e.feed, e.guid, e.discovered, e.guid, "https://" + e.feed.substr(0, e.feed.find('/')) + "/" + e.guid,
                  e.published});

  std::string out = run([&] { loop.RunCycle(); });
  // Each title equals its guid, so the card titles give the posting order. The first turn pairs
  // n-march with o-apr4 and the second n-undated-march with o-apr5; other.test is then used up and
  // news.test goes on alone.
  std::vector<std::string> posted;
  for (const nlohmann::json& record : postedRecords(pds)) posted.push_back(record["record"]["embed"]["external"]["title"]);
  // Each feed's oldest first; the feeds take turns.
  EXPECT_EQ(posted, (std::vector<std::string>{"n-march", "o-apr4", "n-undated-march", "o-apr5", "n-apr1", "n-apr2a",
                                              "n-apr2b", "n-apr3", "n-undated"}))
      << out;
}

TEST_F(PublishLoopTest, FailingFeedIsStoredAndLeftAloneLongerAfterEveryFailureWhileOthersPublish) {
  // With an hour as the first wait the feed stays backed off for the whole test unless its retry
  // time is moved, and the waits can be read as whole hours.
  loop.firstRetry = std::chrono::hours(1);
  pds.answer("com.atproto.server.createSession", [](const ServedRequest& r, Reply& out) {
    const std::string handle = nlohmann::json::parse(r.body)["identifier"];
    out = handle.starts_with("broken.") ? JsonReply(401, R"({"error":"AuthenticationRequired","message":"x"})")
                                        : JsonReply(200, sessionReply("did:plc:good", handle));
  });
  // A refused sign-in alone does not tell a missing account from a wrong password. The handle
  // resolving to a DID shows that the account exists, so the loop reports the failure instead of
  // creating an account.
  pds.reply("com.atproto.identity.resolveHandle", 200, R"({"did":"did:plc:broken"})");
  addFeed(*db, {.url = "broken.test/feed", .account = "broken.sorvane.test"});
  addFeed(*db, {.url = "good.test/feed", .account = "good.sorvane.test"});
  const Time t = Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
  // These are older than the good feed's item and more than a cycle holds, so without turns the
  // good feed would not be reached.
  for (int i = 0; i < 60; ++i) addItem(*db, {"broken.test/feed", "x" + std::to_string(i), t, "", ""});
  const int64_t good = addItem(*db, {"good.test/feed", "g", t.Add(std::chrono::hours(1)), "", ""});

  std::string out = run([&] { loop.RunCycle(); });
  EXPECT_TRUE(publishedUri(good)) << out;
  EXPECT_NE(out.find("Publish: failed to sign in to broken.sorvane.test: account exists but cannot sign in: "
                     "auth failed: 401 Unauthorized - "),
            std::string::npos)
      << out;
  // Two feeds share 50 places, so 25 of the broken feed's 60 items are claimed and fail together
  // with their account, while the good feed's only item is posted.
  EXPECT_NE(out.find("Publish: 1 posted, 25 failed, 1 feeds with errors\n"), std::string::npos) << out;
  // The account exists: no invite code is made for it.
  EXPECT_TRUE(pds.calls("com.atproto.server.createInviteCode").empty());
  // The result reads as failures, whether the stored error has the expected start, and the wait in
  // hours. The wait is the distance between two stored times, so the speed of the test does not
  // affect it.
  const std::string stateSql =
      "SELECT publish_failures || ' ' || (publish_error LIKE 'failed to sign in to broken.sorvane.test: account "
      "exists%') || ' ' || ROUND(EXTRACT(EPOCH FROM publish_retry_at - publish_error_at) / 3600) FROM feeds WHERE "
      "url = 'broken.test/feed'";
  // The 25 failed items of the cycle count as one failure of the feed, and the first wait is the
  // hour set above.
  EXPECT_EQ(text(stateSql), "1 true 1");

  // Backed off: the next cycles leave it alone.
  const size_t signIns = pds.calls("com.atproto.server.createSession").size();
  // The good feed has nothing left and the broken one is not due, so the cycle claims nothing and
  // prints not even a summary.
  EXPECT_EQ(run([&] { loop.RunCycle(); }), "");
  EXPECT_EQ(pds.calls("com.atproto.server.createSession").size(), signIns);

  // Each failure in a row doubles the wait, up to a day.
  for (const char* want : {"2 true 2", "3 true 4", "4 true 8", "5 true 16", "6 true 24", "7 true 24"}) {
    // Moving the retry time into the past makes the feed due without waiting for hours. The
    // failure count is untouched, so the wait keeps growing from it: the fifth failure gives 1 h x
    // 2^4 = 16 h, and the sixth would give 32 h but is cut to 24.
    ASSERT_TRUE(db->Exec("UPDATE feeds SET publish_retry_at = NOW() - INTERVAL '1 second'"));
    (void)run([&] { loop.RunCycle(); });
    EXPECT_EQ(text(stateSql), want);
  }

  // Once it signs in and posts, its failures are forgotten.
  pds.answer("com.atproto.server.createSession", [](const ServedRequest& r, Reply& out) {
    out = JsonReply(200, sessionReply("did:plc:broken", nlohmann::json::parse(r.body)["identifier"]));
  });
  ASSERT_TRUE(db->Exec("UPDATE feeds SET publish_retry_at = NOW() - INTERVAL '1 second'"));
  out = run([&] { loop.RunCycle(); });
  // Only this feed still has items, so it gets the full 50 places; ten of its 60 items stay for
  // later cycles.
  EXPECT_NE(out.find("Publish: 50 posted, 0 failed, 0 feeds with errors\n"), std::string::npos) << out;
  EXPECT_EQ(text("SELECT COALESCE(publish_error, 'none') || ' ' || publish_failures || ' ' || "
                 "COALESCE(publish_retry_at::text, 'none') FROM feeds WHERE url = 'broken.test/feed'"),
            "none 0 none");
}

TEST_F(PublishLoopTest, UnreachablePdsMakesNoInviteCodeAndChargesNoFeed) {
  // A separate loop has its own publisher and outage state, so the fixture's loop is not affected.
  // Nothing is expected to listen on this loopback port, so the sign-in gets no answer at all.
  PublishLoop away{crawler, PdsSettings{"http://127.0.0.1:1", kAdminPassword, kFeedPassword}};
  away.pause = std::chrono::milliseconds(0);
  addFeed(*db, {.url = "away.test/feed", .account = "away.sorvane.test"});
  addItem(*db, {"away.test/feed", "a", Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0), "", ""});
  std::string out = run([&] { away.RunCycle(); });
  // No answer says nothing about the account, so the loop pauses publishing as a whole instead of
  // going on to create one.
  EXPECT_NE(out.find("Publish: PDS failed, publishing paused for 5s: failed to sign in to away.sorvane.test: "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("invite"), std::string::npos) << out;
  // With no failure charged, the feed has no back-off of its own to wait out once the PDS answers.
  EXPECT_EQ(text("SELECT publish_failures || ' ' || (publish_error IS NULL) FROM feeds"), "0 true");
  EXPECT_EQ(away.outage.failures, 1);
}

TEST_F(PublishLoopTest, UnpublishedItemsCarryTheirListsAndEnclosure) {
  addFeed(*db, {.url = "cols.test/feed"});
  const Time t = Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
  const int64_t full = addItem(*db, {"cols.test/feed", "c1", t, "Full", "https://cols.test/1", t});
  // One second later than the full item, so it comes second in the claim; it has no publication
  // date.
  const int64_t bare = addItem(*db, {"cols.test/feed", "c2", t.Add(std::chrono::seconds(1)), "", ""});
  ASSERT_TRUE(db->Exec("UPDATE items SET image_urls = '[\"https://cols.test/a.png\"]', tags = '[\"x\",\"y\"]', "
                       "enclosure_url = 'https://cols.test/a.mp3', enclosure_type = 'audio/mpeg', "
                       "enclosure_length = 42, author = 'Ann' WHERE id = $1",
                       (long long)full));
  // Neither value may make the claim fail: tags that are not JSON are read as an empty list.
  ASSERT_TRUE(db->Exec("UPDATE items SET tags = 'not json', enclosure_type = 'audio/mpeg' WHERE id = $1", (long long)bare));

  auto items = feeds::ClaimUnpublishedItems(*crawler.db, 10, std::chrono::seconds(0), crawler.node.name);
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 2u);
  const feeds::Item& a = (*items)[0];
  EXPECT_EQ(a.ID, full);
  EXPECT_EQ(a.FeedURL, "cols.test/feed");
  EXPECT_EQ(a.GUID, "c1");
  EXPECT_EQ(a.Author, "Ann");
  EXPECT_EQ(a.PubDate, t);
  EXPECT_EQ(a.DiscoveredAt, t);
  EXPECT_EQ(a.ImageURLs, std::vector<std::string>{"https://cols.test/a.png"});
  EXPECT_EQ(a.Tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(a.Enclosure);
  EXPECT_EQ(a.Enclosure->URL, "https://cols.test/a.mp3");
  EXPECT_EQ(a.Enclosure->Type, "audio/mpeg");
  EXPECT_EQ(a.Enclosure->Length, 42);
  const feeds::Item& b = (*items)[1];
  EXPECT_EQ(b.Title, "");
  // The order falls back to the discovery time for an undated item, but the item itself still
  // reports no publication date.
  EXPECT_TRUE(b.PubDate.IsZero());
  EXPECT_TRUE(b.Tags.empty());
  EXPECT_FALSE(b.Enclosure);  // a type without a URL is no enclosure
  // The claim above had a zero lease, so both items are free again and the single result comes
  // from the limit of 1.
  EXPECT_EQ(feeds::ClaimUnpublishedItems(*crawler.db, 1, std::chrono::seconds(0), crawler.node.name)->size(), 1u);
}

TEST_F(PublishLoopTest, AccountIsTheStoredOneOfAnApprovedFeedElseTheDerivedHandle) {
  addFeed(*db, {.url = "stored.test/feed", .account = "chosen.sorvane.test"});
  addFeed(*db, {.url = "empty.test/feed"});
  addFeed(*db, {.url = "heldacct.test/feed", .publishStatus = "hold", .account = "kept.sorvane.test"});
  EXPECT_EQ(getAccountForFeed(crawler, "stored.test/feed"), "chosen.sorvane.test");
  EXPECT_EQ(getAccountForFeed(crawler, "empty.test/feed"), handle::DeriveHandleFromFeed("empty.test/feed"));
  // A stored account counts only while the feed is approved, so the held feed gets its derived
  // handle although its row names another. A URL without a row takes the same path and is no
  // error.
  EXPECT_EQ(getAccountForFeed(crawler, "heldacct.test/feed"), handle::DeriveHandleFromFeed("heldacct.test/feed"));
  EXPECT_EQ(getAccountForFeed(crawler, "missing.test/feed"), handle::DeriveHandleFromFeed("missing.test/feed"));

  // Signed in under its derived handle, the feed keeps it; a second feed of the same name
  // then gets one of its own.
  addItem(*db, {"empty.test/feed", "e", Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0), "", ""});
  (void)run([&] { loop.RunCycle(); });
  // The feed began without an account. The sign-in wrote the derived handle into its row, and that
  // makes the name taken for the last lookup, which gets variant 2.
  EXPECT_EQ(text("SELECT publish_account FROM feeds WHERE url = 'empty.test/feed'"),
            handle::DeriveHandleFromFeed("empty.test/feed"));
  addFeed(*db, {.url = "www.empty.test/rss.xml"});
  EXPECT_EQ(getAccountForFeed(crawler, "empty.test/rss.xml"), handle::DeriveHandleVariant("empty.test/rss.xml", 2));
}

// Markup is removed and references are decoded before the fallbacks are chosen, so a title of "<b>
// </b>" counts as missing and the account name takes its place.
TEST_F(PublishLoopTest, ProfileTextsAreReaderTextWithinTheLexiconsLimits) {
  const std::string domain = common::Settings::Get().serviceDomain;
  struct Case {
    std::string name, url, title, description, fallback, displayName, about;
  };
  // The ellipsis is one character in three bytes and counts toward the limit: a long title keeps
  // 63 characters plus the ellipsis, a long description 255 plus the ellipsis.
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string title70(70, 't');
  const std::string about256 = "https://d.test/f\n\n" + std::string(256 - 18, 'd');
  // These 36 characters take 108 bytes, so a title limit of 64 applied to bytes would cut the
  // text.
  const std::string japanese = "東京発の最新ニュースと地域の話題を毎日お届けする情報サイト総合版ですよね";  // 36 characters
  const std::vector<Case> cases = {
      {"plain", "x.test/feed", "X News", "All of X", "x.acct", "X News", "https://x.test/feed\n\nAll of X"},
      {"no title, no description", "x.test/feed", "", "", "x.acct", "x.acct",
       "https://x.test/feed\n\nNews feed via " + domain},
      {"markup and references", "x.test/feed", "Alpha &amp; News <b>Daily</b>", "<p>Tom &amp; Jerry</p>\n<p>Daily</p>",
       "x", "Alpha & News Daily", "https://x.test/feed\n\nTom & Jerry Daily"},
      {"markup alone is no text", "x.test/feed", "<b> </b>", "<p></p>", "x.acct", "x.acct",
       "https://x.test/feed\n\nNews feed via " + domain},
      {"title of 70 characters", "x.test/feed", title70, "d", "x", std::string(63, 't') + ellipsis,
       "https://x.test/feed\n\nd"},
      {"description of exactly 256 characters", "d.test/f", "T", std::string(256 - 18, 'd'), "x", "T", about256},
      {"description of 257 characters", "d.test/f", "T", std::string(257 - 18, 'd'), "x", "T",
       about256.substr(0, 255) + ellipsis},
      // Limits count characters: "é" is two bytes, a kanji three.
      {"multi-byte title", "x.test/feed", std::string(60, 'a') + "éééé", "d", "x", std::string(60, 'a') + "éééé",
       "https://x.test/feed\n\nd"},
      {"japanese title", "x.test/feed", japanese, "d", "x", japanese, "https://x.test/feed\n\nd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileTexts texts = profileTexts(c.url, c.title, c.description, c.fallback);
    EXPECT_EQ(texts.displayName, c.displayName);
    EXPECT_EQ(texts.description, c.about);
    // size() counts bytes, so this checks the second pair of limits, ten bytes for each allowed
    // character: 640 for 64 and 2560 for 256.
    EXPECT_LE(texts.displayName.size(), 640u);
    EXPECT_LE(texts.description.size(), 2560u);
  }
}

TEST_F(PublishLoopTest, RefreshRewritesEveryAccountsProfileAndPassesOverFailedLogins) {
  // This feed is on hold and its profile is still rewritten: the refresh goes by the stored
  // account, not by the publish status.
  addFeed(*db, {.url = "one.test/feed", .publishStatus = "hold", .account = "one.sorvane.test", .title = "One",
                .description = "<p>First &amp; best</p>"});
  addFeed(*db, {.url = "two.test/feed", .account = "two.sorvane.test"});
  // Without a stored account there is nothing to sign in to, so three feeds lead to only two
  // sign-ins.
  addFeed(*db, {.url = "none.test/feed"});
  pds.answer("com.atproto.server.createSession", [](const ServedRequest& r, Reply& out) {
    const std::string handle = nlohmann::json::parse(r.body)["identifier"];
    out = handle == "two.sorvane.test"
              ? JsonReply(401, R"({"error":"AuthenticationRequired","message":"Invalid identifier or password"})")
              : JsonReply(200, sessionReply("did:plc:one", handle));
  });
  // The account has no profile record yet. The refresh must take this answer as an empty start and
  // still write one, not as a failure.
  pds.reply("com.atproto.repo.getRecord", 400, R"({"error":"RecordNotFound","message":"Could not locate record"})");
  pds.reply("com.atproto.repo.putRecord", 200, R"({"uri":"at://did:plc:one/app.bsky.actor.profile/self","cid":"c"})");

  std::string out = run([&] { RefreshAllProfiles(crawler, loop.publisher, kFeedPassword); });
  EXPECT_NE(out.find("RefreshProfiles: updated one.sorvane.test\n"), std::string::npos) << out;
  EXPECT_NE(out.find("RefreshProfiles: login failed for two.sorvane.test: auth failed: 401 Unauthorized - "),
            std::string::npos)
      << out;
  EXPECT_EQ(pds.calls("com.atproto.server.createSession").size(), 2u);
  auto puts = pds.calls("com.atproto.repo.putRecord");
  ASSERT_EQ(puts.size(), 1u);
  const auto record = nlohmann::json::parse(puts[0].body)["record"];
  EXPECT_EQ(record["displayName"], "One");
  EXPECT_EQ(record["description"], "https://one.test/feed\n\nFirst & best");
  EXPECT_FALSE(record.contains("avatar"));  // the feed names no site
  EXPECT_EQ(out.find(kFeedPassword), std::string::npos);
}

TEST_F(PublishLoopTest, CleanupOfAMissingFeedOrOneWithoutAccountOnlyUnmarksItems) {
  // Passing the result through the JSON writer pins its member names and the closing line break.
  // finish() is called on the moved writer, so the writer stays inside the lambda, where nothing
  // can use it afterwards.
  std::string missing = [&] {
    common::json::Writer w;
    w.value(cleanupFeedPublishing(crawler, "missing.test/feed"));
    return std::move(w).finish();
  }();
  EXPECT_EQ(missing, R"({"account_deleted":false,"error":"feed not found","items_cleared":0,"posts_deleted":0})" "\n");

  addFeed(*db, {.url = "noacct.test/feed", .publishStatus = "hold"});
  const Time t = Time::FromCivil(2024, 5, 1, 12, 0, 0, 0, 0);
  const int64_t posted = addItem(*db, {"noacct.test/feed", "n1", t, "", ""});
  addItem(*db, {"noacct.test/feed", "n2", t, "", ""});
  ASSERT_TRUE(db->Exec("UPDATE items SET published_at = NOW(), published_uri = 'at://p' WHERE id = $1", (long long)posted));
  // The row stores the URL without a scheme, so this call also checks that cleanup finds the feed
  // by its full address.
  const CleanupResult result = cleanupFeedPublishing(crawler, "https://noacct.test/feed");
  // The count covers both items of the feed, including the one that was never published.
  EXPECT_EQ(result.ItemsCleared, 2);
  EXPECT_EQ(result.PostsDeleted, 0);
  EXPECT_FALSE(result.AccountDeleted);
  EXPECT_EQ(result.Error, "");
  std::optional<std::string> uri;
  std::optional<Time> at;
  ASSERT_TRUE(db->QueryRow("SELECT published_uri, published_at FROM items WHERE id = $1", (long long)posted).Scan(&uri, &at));
  EXPECT_EQ(uri, "at://p");  // the post's address stays
  EXPECT_FALSE(at);
  // With no account stored there is nothing to sign in to or delete, so neither cleanup contacts
  // the PDS.
  EXPECT_TRUE(pds.requests().empty());
}

}  // namespace
}  // namespace publish
