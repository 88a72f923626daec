// The built service publishing an approved feed to the real local PDS:
// the feed's account is created on first use and reused by the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "handle/handle.h"
#include "images/image_codec.h"
#include "pds/pds_client.h"
#include "publish_rows.h"
#include "support/database.h"
#include "support/local_pds.h"
#include "support/local_web.h"
#include "support/paths.h"
#include "support/process.h"

namespace publish {
namespace {

// Runs the built service as a separate process against a database, a local PDS and a local web
// server, and judges it by what it leaves behind. The test creates the directory account, serves
// the feed's site and writes the feed and item rows; then it starts the service and polls the rows
// until they carry post URIs. Once the service has stopped, the posts, profile and follow are read
// back over XRPC and compared with the rows and the captured output. A second start on the same
// database and folder must carry on with the same account.
support::LocalPds* const pds = support::LocalPds::Register();
support::LocalWeb* const web = support::LocalWebFor();

using common::Time;
using support::Reply;
using support::ServedRequest;

const std::string kFeedPassword = "feed-pass-e2e";
const std::string kDirectoryPassword = "directory-pass-e2e";
const std::string kFeed = "e2enews.com/feed";

// Gives an empty string when encoding fails. Each pixel takes four bytes, so 64 by 64 makes 16384;
// the casts wrap at 256, which turns the green of pixel 100 from 300 into 44.
std::string picture(int width, int height) {
  Picture p{.width = width, .height = height, .rgba = {}};
  for (int i = 0; i < width * height; ++i) p.rgba.insert(p.rgba.end(), {uint8_t(i), uint8_t(i * 3), 200, 255});
  return encodeJpeg(p, 85).value_or("");
}

class PublishService : public support::DatabaseTest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a PDS that is down is reported
    // by its cause and not by a row of failed requests.
    ASSERT_FALSE(pds->url().empty()) << "the local PDS did not start";
    dir = support::MakeTempDir("sorvane-publish");
    // The administrator password comes from the working folder's pds.env, spaces and all.
    support::WriteFile(dir / "pds.env", "# the local PDS\nPDS_ADMIN_PASSWORD = " + pds->adminPassword() + "\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Each call starts a new process in the same folder and on the same database, which lets a
  // second start find the account of the first. The administrator password is not among the
  // variables listed here; it is written to pds.env instead.
  std::unique_ptr<support::Process> start() {
    return std::make_unique<support::Process>(
        support::ServiceBinary(), dir,
        support::ServiceEnv(dbUrl, {{"PDS_HOST", pds->url()},
                                    {"FEED_PASSWORD", kFeedPassword},
                                    {"SERVICE_DOMAIN", support::LocalPds::kHandleDomain},
                                    {"DIRECTORY_HANDLE", directoryHandle()},
                                    {"DIRECTORY_PASSWORD", kDirectoryPassword},
                                    {"HTTP_CONNECT_TO", std::getenv("HTTP_CONNECT_TO")},
                                    {"HTTP_CA_FILE", std::getenv("HTTP_CA_FILE")}}));
  }

  // The test creates the account under this handle and the service is told the same one, so both
  // take it from here.
  static std::string directoryHandle() { return std::string("feeddirectory.") + support::LocalPds::kHandleDomain; }

  // Waits until every given item carries its post's URI; gives them in that order.
  std::vector<std::string> waitPublished(const std::vector<int64_t>& ids, support::Process& service) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      // Collected afresh in each round. Items still waiting are skipped, so positions match those
      // of ids only once the sizes are equal.
      std::vector<std::string> uris;
      for (int64_t id : ids) {
        // Stays empty when the query gives no row, the normal state of an item not yet posted,
        // which is why the result of the scan is dropped.
        std::optional<std::string> uri;
        (void)db->QueryRow("SELECT published_uri FROM items WHERE id = $1 AND published_at IS NOT NULL", (long long)id)
            .Scan(&uri);
        if (uri) uris.push_back(*uri);
      }
      if (uris.size() == ids.size()) return uris;
      if (std::chrono::steady_clock::now() > deadline) {
        // This failure does not end the test, so callers check the size of the returned list
        // before they index it.
        ADD_FAILURE() << "not published in time:\n" << service.Stdout() << service.Stderr();
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  nlohmann::json read(const std::string& methodAndQuery) const {
    auto response = client.Get(pds->url() + "/xrpc/" + methodAndQuery);
    EXPECT_TRUE(response && response->status == 200) << (response ? response->body : response.error().message);
    // A request without a response gives null, and a body that is not JSON gives a discarded value
    // instead of an exception.
    return response ? nlohmann::json::parse(response->body, nullptr, false) : nullptr;
  }
  nlohmann::json record(const std::string& did, const std::string& collection, const std::string& rkey) const {
    return read("com.atproto.repo.getRecord?repo=" + did + "&collection=" + collection + "&rkey=" + rkey)["value"];
  }

  std::filesystem::path dir;
  common::http::Client client;
};

TEST_F(PublishService, ApprovedFeedIsPublishedInOrderToItsOwnAccountCreatedOnFirstUse) {
  // The directory account that follows every new feed account.
  const Publisher publisher(pds->url());
  auto invite = publisher.CreateInviteCode(pds->adminPassword(), 1);
  ASSERT_TRUE(invite) << invite.error().message;
  auto directory = publisher.CreateAccount(directoryHandle(), "directory@sorvane.test", kDirectoryPassword, *invite);
  ASSERT_TRUE(directory) << directory.error().message;

  // The feed's site with its icon, and the picture of one item.
  const std::string icon = picture(64, 64), photo = picture(120, 80);
  ASSERT_FALSE(icon.empty());
  web->https->on("e2enews.com", "GET", "/", [](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "text/html"}};
    out.body = R"(<html><head><link rel="icon" type="image/jpeg" sizes="64x64" href="/favicon-64.jpg"></head></html>)";
  });
  // The handler outlives this loop, so it captures its own copy of the body. The first pair fixes
  // the element type as a C string and a std::string, which the second then converts to.
  for (auto [path, body] : {std::pair{"/favicon-64.jpg", icon}, {"/photo.jpg", photo}}) {
    web->https->on("e2enews.com", "GET", path, [body](const ServedRequest&, Reply& out) {
      out.headers = {{"Content-Type", "image/jpeg"}};
      out.body = body;
    });
  }

  rows::addFeed(*db, {.url = kFeed, .title = "E2E News", .description = "<p>Stories &amp; more</p>",
                      .siteURL = "e2enews.com", .sourceHost = "e2enews.com"});
  // Recent items: the cleanup at start removes those dated more than a year ago.
  const Time t = Time::Now().InUtc().Add(std::chrono::hours(-1));
  std::vector<int64_t> ids;
  // Stored newest first: the discovery time, not the id, gives the order.
  for (int i = 2; i >= 0; --i) {
    const Time at = t.Add(std::chrono::minutes(i));
    // Inserting at the front undoes the reversed loop: ids[0] is Story 0, although its row was
    // stored last.
    ids.insert(ids.begin(), rows::addItem(*db, {kFeed, "e2e-" + std::to_string(i), at, "Story " + std::to_string(i),
                                                "https://e2enews.com/story/" + std::to_string(i), at}));
  }
  // Only Story 1 gets a picture and a tag; the checks for its thumbnail and its hashtag text below
  // depend on this.
  ASSERT_TRUE(db->Exec("UPDATE items SET image_urls = '[\"https://e2enews.com/photo.jpg\"]', tags = '[\"World News\"]' "
                       "WHERE id = $1",
                       (long long)ids[1]));

  auto service = start();
  const std::vector<std::string> uris = waitPublished(ids, *service);
  ASSERT_EQ(uris.size(), 3u);
  // Waiting for the exit before reading the output means the log checked below is complete.
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(), 0);
  const std::string out = service->Stdout();

  const std::string account = handle::DeriveHandleFromFeed(kFeed);
  ASSERT_EQ(account, "e2enews.sorvane.test");
  std::optional<std::string> stored;
  // The feed was added without an account, so the value found here was stored during the run.
  ASSERT_TRUE(db->QueryRow("SELECT publish_account FROM feeds WHERE url = $1", kFeed).Scan(&stored));
  EXPECT_EQ(stored, account);
  const std::string did = read("com.atproto.repo.describeRepo?repo=" + account)["did"];
  ASSERT_FALSE(did.empty());

  // One post per item, in the items' order, each at the URI stored for it.
  std::vector<Time> publishedAt;
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string prefix = "at://" + did + "/app.bsky.feed.post/";
    ASSERT_TRUE(uris[i].starts_with(prefix)) << uris[i];
    // What follows the prefix is the record key, the last part of the URI.
    const nlohmann::json post = record(did, "app.bsky.feed.post", uris[i].substr(prefix.size()));
    const nlohmann::json& card = post["embed"]["external"];
    EXPECT_EQ(card["title"], "Story " + std::to_string(i));
    EXPECT_TRUE(card["uri"].get<std::string>().starts_with("https://url.sorvane.test/")) << card.dump();
    EXPECT_EQ(card.contains("thumb"), i == 1);
    Time at;
    ASSERT_TRUE(db->QueryRow("SELECT published_at FROM items WHERE id = $1", (long long)ids[i]).Scan(&at));
    publishedAt.push_back(at);
  }
  // Strictly rising times show the posts went out by discovery time, while the ids run the other
  // way.
  EXPECT_LT(publishedAt[0], publishedAt[1]);
  EXPECT_LT(publishedAt[1], publishedAt[2]);
  EXPECT_EQ(record(did, "app.bsky.feed.post", uris[1].substr(uris[1].rfind('/') + 1))["text"], "#worldNews");

  const nlohmann::json profile = record(did, "app.bsky.actor.profile", "self");
  EXPECT_EQ(profile["displayName"], "E2E News");
  EXPECT_EQ(profile["description"], "https://e2enews.com/feed\n\nStories & more");
  EXPECT_EQ(profile["avatar"]["mimeType"], "image/jpeg");
  const nlohmann::json follows =
      read("com.atproto.repo.listRecords?repo=" + directory->DID + "&collection=app.bsky.graph.follow")["records"];
  ASSERT_EQ(follows.size(), 1u);
  // A follow names its subject by DID, not by handle.
  EXPECT_EQ(follows[0]["value"]["subject"], did);

  EXPECT_NE(out.find("Publish loop: starting with PDS " + pds->url() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Publish: created account " + account + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Publish: set profile for " + account + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Publish: directory now following " + account + "\n"), std::string::npos) << out;
  EXPECT_LT(out.find("Publish: Story 0 -> " + account), out.find("Publish: Story 2 -> " + account)) << out;
  for (const std::string& secret : {pds->adminPassword(), kFeedPassword, kDirectoryPassword}) {
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(service->Stderr().find(secret), std::string::npos);
  }

  // A second start signs in to the same account, refreshes its profile and goes on posting.
  const int64_t later = rows::addItem(*db, {kFeed, "e2e-3", t.Add(std::chrono::minutes(3)), "Story 3",
                                            "https://e2enews.com/story/3", t.Add(std::chrono::minutes(3))});
  // The new item is dated three minutes after t, still about an hour in the past, and is the only
  // one left to post.
  service = start();
  const std::vector<std::string> again = waitPublished({later}, *service);
  ASSERT_EQ(again.size(), 1u);
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(), 0);
  const std::string second = service->Stdout();
  EXPECT_TRUE(again[0].starts_with("at://" + did + "/")) << again[0];
  EXPECT_EQ(second.find("created account"), std::string::npos) << second;
  EXPECT_NE(second.find("RefreshProfiles: updated " + account + "\n"), std::string::npos) << second;
  // Three posts from the first run and one from the second: nothing was posted twice.
  EXPECT_EQ(read("com.atproto.repo.listRecords?repo=" + did + "&collection=app.bsky.feed.post")["records"].size(), 4u);
  // Still one follow, so the restart did not add a second record for the same account.
  EXPECT_EQ(read("com.atproto.repo.listRecords?repo=" + directory->DID + "&collection=app.bsky.graph.follow")["records"]
                .size(),
            1u);
}

}  // namespace
}  // namespace publish
