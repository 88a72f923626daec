// Short links keep answering while the database is locked or gone, and always with a valid Location.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/settings.h"
#include "node/crawler.h"
#include "http/raw_socket.h"
#include "http/running_server.h"
#include "storage/open.h"
#include "support/database.h"
#include "publish/shortener.h"
#include "web/routes.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The service under test has its own database handle, crawlerDB, beside the fixture's db. A test
// can thus close the service's handle, or hold locks through db, and still inspect the tables
// itself.
class RedirectResilience : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    auto own = storage::OpenDatabase(dbUrl);
    ASSERT_TRUE(own) << own.error().message;
    crawlerDB = *own;
    crawler = std::make_unique<core::Crawler>(crawlerDB);
    web::registerRoutes(router, *crawler, nullptr);
    server = std::make_unique<webtest::RunningServer>(router);
    exec("INSERT INTO short_urls (code, original_url) VALUES ('abc', 'https://example.com/a'), "
         "('def', 'https://example.com/d')");
  }
  void TearDown() override {
    // The routes refer to the crawler, so the server must be gone before it.
    server.reset();
    crawler.reset();
  }

  // The Host header makes this a short-link request. The read timeout turns a redirect stuck on a
  // database lock into a failed result after five seconds instead of a hang.
  httplib::Result redirect(const std::string& code) {
    auto client = server->client();
    client.set_read_timeout(5, 0);
    return client.Get("/" + code, {{"Host", common::Settings::Get().shortLinkHost}});
  }

  // `n` redirects of a code held in memory, each answered 302 within 100 ms.
  void expectFastRedirects(const std::string& code, int n) {
    // The expected Location is that of "abc", so only this code can be passed, and it must have
    // been redirected once before.
    for (int i = 0; i < n; ++i) {
      auto start = Clock::now();
      auto r = redirect(code);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 302);
      EXPECT_EQ(r->get_header_value("Location"), "https://example.com/a");
      EXPECT_LT(Clock::now() - start, 100ms);
    }
  }

  std::shared_ptr<storage::DB> crawlerDB;
  std::unique_ptr<core::Crawler> crawler;
  web::Router router;
  std::unique_ptr<webtest::RunningServer> server;
};

// Polls every 20 ms for up to ten seconds, for clicks that are written after the redirect has been
// answered.
bool eventually(const std::function<bool()>& condition) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (condition()) return true;
  return false;
}

TEST_F(RedirectResilience, ALockedClicksTableDelaysNoRedirectAndTheClicksFollow) {
  ASSERT_EQ(redirect("abc")->status, 302);  // now held in memory
  {
    auto locker = db->Begin();
    ASSERT_TRUE(locker);
    // This mode blocks even plain reads from other sessions until the commit, so a redirect that
    // waited for either table would miss the 100 ms limit.
    ASSERT_TRUE(locker->Exec("LOCK TABLE clicks IN ACCESS EXCLUSIVE MODE"));
    ASSERT_TRUE(locker->Exec("LOCK TABLE short_urls IN ACCESS EXCLUSIVE MODE"));
    expectFastRedirects("abc", 200);
    ASSERT_TRUE(locker->Commit());
  }
  // The first redirect and the 200 under the lock make 201: no click is lost or counted twice, in
  // the rows or in the link's own counter.
  EXPECT_TRUE(eventually([&] { return text("SELECT count(*) FROM clicks") == "201"; }));
  EXPECT_TRUE(eventually([&] { return text("SELECT click_count FROM short_urls WHERE code = 'abc'") == "201"; }));
}

TEST_F(RedirectResilience, WithTheDatabaseGoneHeldLinksAnswerAndOthersAre503) {
  ASSERT_EQ(redirect("abc")->status, 302);
  crawlerDB->Close();
  expectFastRedirects("abc", 50);
  // The row for "def" exists but was never requested, so it is not in memory and the service
  // cannot tell whether the code is valid.
  auto unknown = redirect("def");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 503) << "a link that may exist is not denied";
  EXPECT_EQ(unknown->body, "database unavailable\n");
}

TEST_F(RedirectResilience, ANewShortLinkIsHeldFromItsCreation) {
  auto made = publish::CreateShortURL(*crawler, "https://example.com/new", std::nullopt, "");
  ASSERT_TRUE(made) << made.error().message;
  // Closed before the first redirect of the new code, so the answer can only come from what its
  // creation left in memory.
  crawlerDB->Close();
  auto r = redirect(made->Code);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "https://example.com/new");
}

// A link stored with spaces or non-ASCII bytes is redirected to, percent-encoded, from the
// table and from memory alike.
TEST_F(RedirectResilience, LocationIsPercentEncodedAndOtherwiseTheStoredLink) {
  exec("INSERT INTO short_urls (code, original_url) VALUES "
       "('enc', 'https://cdn.example.com/Folge 1 \u00fcber.mp3?q=a b#T\u00e9il'), "
       "('idn', 'https://b\u00fccher.example/Neu?x=%C3%BC')");
  // In "enc" each space becomes %20 and the two UTF-8 bytes of ü become %C3%BC. In "idn" the host
  // turns into its xn-- form, while the existing %C3%BC is kept and not encoded again to
  // %25C3%25BC.
  const std::pair<const char*, const char*> cases[] = {
      {"enc", "https://cdn.example.com/Folge%201%20%C3%BCber.mp3?q=a%20b#T%C3%A9il"},
      {"idn", "https://xn--bcher-kva.example/Neu?x=%C3%BC"},
      {"abc", "https://example.com/a"},
  };
  // Read off the wire: the HTTP client would decode the header.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [code, want] : cases) {
      webtest::Socket socket(server->port());
      ASSERT_TRUE(socket.send("GET /" + std::string(code) + " HTTP/1.1\r\nHost: " +
                              common::Settings::Get().shortLinkHost + "\r\nConnection: close\r\n\r\n"));
      const std::string reply = socket.receive(5s);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 302")) << reply;
      // The line breaks on both sides make this a match of the whole header value, not of a
      // prefix.
      EXPECT_NE(reply.find("\r\nLocation: " + std::string(want) + "\r\n"), std::string::npos)
          << code << " round " << round << ": " << reply;
    }
  }
}

}  // namespace
