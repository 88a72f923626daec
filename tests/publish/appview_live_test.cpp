// A feed approved and published by the service, read back the way the Bluesky app reads it:
// from the real AppView of a local network, once it has indexed the PDS's event stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "images/image_codec.h"
#include "net/http_client.h"
#include "node/crawler.h"
#include "pds/pds_settings.h"
#include "publish/feed_accounts.h"
#include "publish/publish_loop.h"
#include "publish_rows.h"
#include "support/database.h"
#include "support/local_network.h"
#include "support/local_web.h"

namespace publish {
namespace {

// Both pointers are set during static initialisation, before main runs. The URLs and passwords of
// the network are read later, in SetUp, in the test body and when the fixture's members are built.
support::LocalNetwork* const network = support::LocalNetwork::Register();
support::LocalWeb* const web = support::LocalWebFor();

using common::Time;

const std::string kFeedPassword = "feed-pass-1";
const std::string kFeedURL = "appview.example/feed";
// This has to equal the handle that approval forms from the short name "appviewnews", because the
// test writes it into the feed row by hand and later asks the AppView for that profile.
const std::string kAccount = std::string("appviewnews.") + support::LocalNetwork::kHandleDomain;

// A small opaque JPEG, as a feed's picture would be.
std::string thumbJpeg() {
  Picture p{.width = 64, .height = 48, .rgba = {}};
  // The casts to uint8_t wrap at 256, which makes a repeating pattern: pixel 300 gets red 300 -
  // 256 = 44 and green 2100 - 8 * 256 = 52. Alpha is 255 throughout, so the picture is opaque.
  for (int i = 0; i < p.width * p.height; ++i) p.rgba.insert(p.rgba.end(), {uint8_t(i), uint8_t(i * 7), 90, 255});
  return encodeJpeg(p, 85).value_or("");
}

class AppViewLive : public support::DatabaseTest {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes googletest skip the test body, so a network that failed to
    // start is reported here and not as a string of later failures.
    ASSERT_FALSE(network->appviewUrl().empty()) << "the local AppView network did not start";
    TruncateAll();
    // Without a pause the single cycle that the test runs is not held up by the loop's waiting
    // time.
    loop.pause = std::chrono::milliseconds(0);
    // Approval reads the PDS settings from the environment, as the service does.
    setenv("PDS_HOST", network->pdsUrl().c_str(), 1);
    setenv("PDS_ADMIN_PASSWORD", network->adminPassword().c_str(), 1);
    setenv("FEED_PASSWORD", kFeedPassword.c_str(), 1);
  }
  // The environment belongs to the process, so variables left set here would reach later tests in
  // the same binary.
  void TearDown() override {
    unsetenv("PDS_HOST");
    unsetenv("PDS_ADMIN_PASSWORD");
    unsetenv("FEED_PASSWORD");
  }

  // Returns what `body` printed to stdout. Captures of stdout cannot be nested in googletest, so
  // `body` must not start one of its own.
  std::string run(auto&& body) {
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
  }

  // The reply's JSON, null unless it is a 200.
  nlohmann::json get(const std::string& url) const {
    auto response = client.Get(url);
    if (!response || response->status != 200) return nullptr;
    // With exceptions turned off, a body that is not JSON parses to a discarded value, for which
    // both is_null() and is_object() are false. That is why callers test is_object() and not just
    // for null.
    return nlohmann::json::parse(response->body, nullptr, false);
  }

  // Asks `read` again until it gives a non-null answer or 30 s have passed.
  template <class Read>
  nlohmann::json waitFor(Read read) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      nlohmann::json found = read();
      // The deadline is checked after the read, so there is at least one attempt, and a timeout
      // hands back the last null. Callers must therefore assert on the result.
      if (!found.is_null() || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The order of declaration matters: members are built from top to bottom, and `loop` is
  // constructed from `crawler`.
  core::Crawler crawler{db};
  PublishLoop loop{crawler, PdsSettings{network->pdsUrl(), network->adminPassword(), kFeedPassword}};
  common::http::Client client;
};

TEST_F(AppViewLive, PublishedPostShowsWithItsCardAndTheProfileAsABot) {
  const std::string jpeg = thumbJpeg();
  ASSERT_FALSE(jpeg.empty());
  // The handler holds its own copy of the bytes, so it does not depend on this function's local
  // variable.
  web->http->on("images.test", "GET", "/thumb.jpg", [jpeg](const support::ServedRequest&, support::Reply& out) {
    out.headers = {{"Content-Type", "image/jpeg"}};
    out.body = jpeg;
  });
  rows::addFeed(*db, {.url = kFeedURL, .publishStatus = "hold", .title = "AppView News",
                      .description = "Daily", .sourceHost = "appview.example"});
  auto created = ensureFeedAccountExists(crawler, kFeedURL, "appviewnews");
  ASSERT_TRUE(created) << created.error().error.message;
  // Creating the account leaves the feed row as it was, so the test stores the handle and the
  // 'pass' status itself before it runs the cycle.
  exec("UPDATE feeds SET publish_status = 'pass', publish_account = '" + kAccount + "'");
  const Time t = Time::FromCivil(2024, 6, 1, 8, 0, 0, 0, 0);
  const int64_t id = rows::addItem(*db, {kFeedURL, "a1", t, "Rivers rise after the storm", "https://appview.example/rivers", t});
  exec("UPDATE items SET description = 'Three towns are on alert.', image_urls = " +
       std::string("'[\"http://images.test/thumb.jpg\"]'") + " WHERE id = " + std::to_string(id));

  const std::string out = run([&] { loop.RunCycle(); });
  const std::string uri = text("SELECT published_uri FROM items WHERE id = " + std::to_string(id));
  ASSERT_TRUE(uri.starts_with("at://did:plc:")) << out;
  const std::string did = uri.substr(5, uri.find('/', 5) - 5);

  // The card as the PDS holds it is what the AppView is to show.
  const nlohmann::json record =
      get(network->pdsUrl() + "/xrpc/com.atproto.repo.getRecord?repo=" + did +
          "&collection=app.bsky.feed.post&rkey=" + uri.substr(uri.rfind('/') + 1));
  ASSERT_TRUE(record.is_object());
  const nlohmann::json& sent = record["value"]["embed"]["external"];
  ASSERT_TRUE(sent.is_object()) << record.dump();
  EXPECT_EQ(sent["title"], "Rivers rise after the storm");
  EXPECT_EQ(sent["description"], "Three towns are on alert.");
  // The link of the uploaded blob is needed again below, where the AppView's image URL must
  // contain it.
  ASSERT_TRUE(sent["thumb"]["ref"]["$link"].is_string()) << "no thumb was sent:\n" << out;

  const auto started = std::chrono::steady_clock::now();
  const nlohmann::json post = waitFor([&]() -> nlohmann::json {
    const nlohmann::json feed = get(network->appviewUrl() + "/xrpc/app.bsky.feed.getAuthorFeed?actor=" + did);
    // Null means "not yet" to waitFor, so a failed request and a feed that lacks the post both
    // lead to another try.
    if (!feed.is_object()) return nullptr;
    for (const auto& entry : feed["feed"])
      if (entry["post"]["uri"] == uri) return entry["post"];
    return nullptr;
  });
  ASSERT_TRUE(post.is_object()) << "the AppView did not index " << uri << " within 30 s";
  std::printf("indexed by the AppView %lld ms after the cycle\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                  .count());
  const nlohmann::json& card = post["embed"];
  EXPECT_EQ(card["$type"], "app.bsky.embed.external#view") << card.dump();
  EXPECT_EQ(card["external"]["uri"], sent["uri"]);
  EXPECT_EQ(card["external"]["title"], sent["title"]);
  EXPECT_EQ(card["external"]["description"], sent["description"]);
  // The thumb is shown as an image URL of the AppView that names the uploaded blob.
  EXPECT_NE(card["external"].value("thumb", "").find(sent["thumb"]["ref"]["$link"].get<std::string>()),
            std::string::npos)
      << card.dump();

  const nlohmann::json profile = waitFor([&]() -> nlohmann::json {
    nlohmann::json found = get(network->appviewUrl() + "/xrpc/app.bsky.actor.getProfile?actor=" + kAccount);
    // A profile reply without a display name counts as not ready, so the wait goes on until the
    // profile record itself shows.
    return found.is_object() && found.contains("displayName") ? found : nullptr;
  });
  ASSERT_TRUE(profile.is_object()) << "the AppView shows no profile of " << kAccount;
  EXPECT_EQ(profile["did"], did);
  EXPECT_EQ(profile["handle"], kAccount);
  EXPECT_EQ(profile["displayName"], "AppView News");
  bool bot = false;
  // Both conditions must hold for the same label. A `src` equal to the account's own DID means
  // that the account labelled itself, as opposed to a label from a moderation service.
  for (const auto& label : profile["labels"]) bot |= label["val"] == "bot" && label["src"] == did;
  EXPECT_TRUE(bot) << profile.dump();
}

}  // namespace
}  // namespace publish
