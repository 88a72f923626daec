// The publishing endpoints against the real local PDS, read back with its
// public repo reads (there is no AppView).
#include "publish_api_fixture.h"

#include "net/http_client.h"
#include "handle/handle.h"
#include "support/local_pds.h"

namespace webtest {
namespace {

using publish::rows::addFeed;
using publish::rows::addItem;

support::LocalPds* const livePds = support::LocalPds::Register();

const common::Time kT = common::Time::FromCivil(2024, 6, 1, 8, 0, 0, 0, 0);
const std::string kFeedPassword = "feed-pass-1";

class PublishApiLive : public PublishApiTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(livePds->url().empty()) << "the local PDS did not start";
    PublishApiTest::SetUp();
    configure(livePds->url(), "", "");  // every call goes to the PDS of the settings
  }

  // A record as anyone may read it; null when it is not there.
  nlohmann::json record(const std::string& did, const std::string& collection, const std::string& rkey) const {
    auto response = client.Get(livePds->url() + "/xrpc/com.atproto.repo.getRecord?repo=" + did +
                               "&collection=" + collection + "&rkey=" + rkey);
    EXPECT_TRUE(response) << response.error().message;
    if (!response || response->status != 200) return nullptr;
    return nlohmann::json::parse(response->body)["value"];
  }

  common::http::Client client;
};

TEST_F(PublishApiLive, AccountProfileAndPostByHand) {
  const std::string handle = "byhand." + std::string(support::LocalPds::kHandleDomain);
  nlohmann::json created = postJson("/api/createAccount?handle=" + handle,
                                    "password=hand-pass-1&pdsAdminPassword=" + livePds->adminPassword());
  ASSERT_EQ(created["status"], "created") << created;
  EXPECT_EQ(created["handle"], handle);
  const std::string did = created["did"];
  ASSERT_TRUE(did.starts_with("did:")) << did;

  nlohmann::json updated =
      postJson("/api/updateProfile?handle=" + handle + "&displayName=By%20Hand&description=Written%20by%20hand",
               "password=hand-pass-1");
  EXPECT_EQ(updated["hasAvatar"], false);
  const nlohmann::json profile = record(did, "app.bsky.actor.profile", "self");
  EXPECT_EQ(profile["displayName"], "By Hand");
  EXPECT_EQ(profile["description"], "Written by hand");

  addFeed(*db, {.url = "byhand.com/feed"});
  const int64_t id = addItem(*db, {"byhand.com/feed", "guid-1", kT, "Hand made", "https://byhand.com/1", kT});
  nlohmann::json posted =
      postJson("/api/testPublish?itemId=" + std::to_string(id) + "&handle=" + handle, "password=hand-pass-1");
  ASSERT_EQ(posted["status"], "published") << posted;
  const std::string uri = posted["uri"];
  EXPECT_EQ(uri, "at://" + did + "/app.bsky.feed.post/" + posted["rkey"].get<std::string>());
  const nlohmann::json post = record(did, "app.bsky.feed.post", posted["rkey"]);
  EXPECT_EQ(post["embed"]["external"]["uri"], "https://byhand.com/1");
  EXPECT_EQ(post["embed"]["external"]["title"], "Hand made");
  EXPECT_EQ(column("SELECT published_uri FROM items"), uri);

  Answer refused = PublishApiTest::post("/api/updateProfile?handle=" + handle, "password=wrong-pass");
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(refused.body.starts_with("auth failed: auth failed: 401 Unauthorized - ")) << refused.body;
}

TEST_F(PublishApiLive, ApprovedFeedPublishedRefreshedAndDropped) {
  configure(livePds->url(), livePds->adminPassword(), kFeedPassword);
  addFeed(*db, {.url = "livenews.com/feed", .publishStatus = "hold", .title = "Live News"});
  const int64_t first = addItem(*db, {"livenews.com/feed", "l1", kT, "One", "https://livenews.com/1", kT});
  addItem(*db, {"livenews.com/feed", "l2", kT, "Two", "https://livenews.com/2", kT.Add(std::chrono::hours(1))});
  const std::string handle = handle::DeriveHandleFromFeed("livenews.com/feed");
  ASSERT_EQ(handle, "livenews.sorvane.test");

  nlohmann::json approved = getJson("/api/setPublishStatus?url=livenews.com/feed&status=pass");
  EXPECT_EQ(approved, nlohmann::json({{"account", handle},
                                      {"account_created", true},
                                      {"status", "pass"},
                                      {"url", "livenews.com/feed"}}));
  EXPECT_EQ(column("SELECT publish_account FROM feeds"), handle);

  nlohmann::json batch =
      postJson("/api/publishFeedFull?url=livenews.com/feed", "pdsAdminPassword=" + livePds->adminPassword());
  ASSERT_EQ(batch["status"], "complete") << batch;
  EXPECT_EQ(batch["published"], 2);
  EXPECT_EQ(batch["failed"], 0);
  EXPECT_EQ(batch["handle"], handle);
  const std::string did = batch["did"];
  ASSERT_EQ(batch["results"].size(), 2u);
  EXPECT_EQ(batch["results"][0]["item_id"], first);
  const std::string uri = batch["results"][0]["uri"];
  EXPECT_FALSE(record(did, "app.bsky.feed.post", uri.substr(uri.rfind('/') + 1)).is_null());

  EXPECT_EQ(postJson("/api/refreshProfiles", "password=" + kFeedPassword)["success"], true);
  const nlohmann::json profile = record(did, "app.bsky.actor.profile", "self");
  EXPECT_EQ(profile["displayName"], "Live News");
  EXPECT_EQ(profile["description"], "https://livenews.com/feed\n\nNews feed via sorvane.test");
  EXPECT_EQ(profile["labels"]["values"], nlohmann::json::parse(R"([{"val":"bot"}])"));

  nlohmann::json dropped = getJson("/api/setPublishStatus?url=livenews.com/feed&status=drop");
  EXPECT_EQ(dropped["cleanup"], nlohmann::json({{"posts_deleted", 2}, {"account_deleted", true}, {"items_cleared", 2}}))
      << dropped;
  EXPECT_EQ(column("SELECT publish_status FROM feeds"), "skip");
  EXPECT_TRUE(record(did, "app.bsky.feed.post", uri.substr(uri.rfind('/') + 1)).is_null());
  Answer gone = post("/api/updateProfile?handle=" + handle, "password=" + kFeedPassword);
  EXPECT_EQ(gone.status, 401) << gone.body;
}

TEST_F(PublishApiLive, ApprovalWhoseHandleThePdsRefusesLeavesTheFeedUnapproved) {
  configure(livePds->url(), livePds->adminPassword(), kFeedPassword);
  addFeed(*db, {.url = "ab.com/feed", .publishStatus = "hold", .title = "Too Short"});
  // A derived handle is never too short, so the operator names one that is.
  Answer refused = get("/api/setPublishStatus?url=ab.com/feed&status=pass&account=ab");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.body.starts_with("failed to create account: create account failed: 400 Bad Request - "))
      << refused.body;
  EXPECT_NE(refused.body.find("Handle too short"), std::string::npos) << refused.body;
  EXPECT_EQ(column("SELECT publish_status || ' ' || COALESCE(publish_account, 'NULL') FROM feeds"), "hold NULL");

  // A PDS that cannot be reached refuses the approval as well, with 502.
  configure("http://127.0.0.1:1", livePds->adminPassword(), kFeedPassword);
  Answer unreachable = get("/api/setPublishStatus?url=ab.com/feed&status=pass&account=reachable");
  EXPECT_EQ(unreachable.status, 502) << unreachable.body;
  EXPECT_EQ(column("SELECT publish_status FROM feeds"), "hold");
}

TEST_F(PublishApiLive, ASiteNameOfTwoCharactersGetsAHandleThePdsGivesOut) {
  configure(livePds->url(), livePds->adminPassword(), kFeedPassword);
  addFeed(*db, {.url = "xy.com/feed", .publishStatus = "hold", .title = "Short Name"});
  ASSERT_EQ(handle::DeriveHandleFromFeed("xy.com/feed"), "xy-news.sorvane.test");
  Answer approved = get("/api/setPublishStatus?url=xy.com/feed&status=pass");
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(column("SELECT publish_status || ' ' || publish_account FROM feeds"), "pass xy-news.sorvane.test");
}

TEST_F(PublishApiLive, FeedAccountCreatedOnDemandByTheFullBatch) {
  addFeed(*db, {.url = "ondemand.com/feed", .title = "On Demand", .sourceHost = "ondemand.com"});
  addItem(*db, {"ondemand.com/feed", "d1", kT, "Demanded", "https://ondemand.com/1", kT});
  const std::string handle = handle::DeriveHandleFromFeed("ondemand.com/feed");
  Answer a = post("/api/publishFeedFull?url=ondemand.com/feed",
                  "feedPassword=" + kFeedPassword + "&pdsAdminPassword=" + livePds->adminPassword());
  ASSERT_EQ(a.status, 200) << a.body;
  nlohmann::json batch = nlohmann::json::parse(a.body);
  EXPECT_EQ(batch["published"], 1) << batch;
  EXPECT_EQ(batch["handle"], handle);
  EXPECT_NE(a.out.find("Account " + handle + " doesn't exist, creating...\nCreated account: " + handle + " (" +
                       batch["did"].get<std::string>() + ")\n"),
            std::string::npos)
      << a.out;
  EXPECT_NE(a.out.find("Set profile for " + handle + "\n"), std::string::npos) << a.out;
  EXPECT_EQ(record(batch["did"], "app.bsky.actor.profile", "self")["displayName"], "On Demand");
  for (const std::string& secret : {kFeedPassword, livePds->adminPassword()}) {
    EXPECT_EQ(a.out.find(secret), std::string::npos);
    EXPECT_EQ(a.body.find(secret), std::string::npos);
  }

  // The second batch signs in to the account it made and finds nothing left.
  EXPECT_EQ(postJson("/api/publishFeedFull?url=ondemand.com/feed",
                     "feedPassword=" + kFeedPassword + "&pdsAdminPassword=" + livePds->adminPassword()),
            nlohmann::json({{"handle", handle}, {"published", 0}, {"status", "no_items"}}));
}

}  // namespace
}  // namespace webtest
