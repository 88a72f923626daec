#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "support/database.h"
#include "support/local_web.h"
#include "support/paths.h"
#include "support/process.h"

namespace {

using support::Reply;
using support::ServedRequest;

const std::string kRefused = ":127.0.0.1:" + std::to_string(support::kRefusingPort);
support::LocalWeb* const web = support::LocalWebFor({"deadsite.com:443" + kRefused, "deadsite.com:80" + kRefused});

void writeGzip(const std::filesystem::path& path, const std::string& text) {
  gzFile out = gzopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  gzwrite(out, text.data(), unsigned(text.size()));
  gzclose(out);
}

void serve(const std::string& host, const std::string& path, const std::string& type, const std::string& body) {
  web->https->on(host, "GET", path, [type, body](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", type}};
    out.body = body;
  });
}

std::string rss(const std::string& title, const std::string& guidPrefix) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
         "</title><language>en</language>"
         "<item><title>One</title><link>https://x.com/1</link><guid>" + guidPrefix + "1</guid></item>"
         "<item><title>Two</title><link>https://x.com/2</link><guid>" + guidPrefix + "2</guid></item>"
         "</channel></rss>";
}

class Pipeline : public support::DatabaseTest {};

// The built service, started on a domain list of local sites, discovers their feeds,
// checks them and stores their items.
TEST_F(Pipeline, FromTheDomainListToStoredItems) {
  serve("linkfeed.com", "/", "text/html",
        R"(<html><head><link rel="alternate" type="application/rss+xml" href="/rss.xml"></head><body>Hi</body></html>)");
  serve("linkfeed.com", "/rss.xml", "application/rss+xml", rss("Linked", "l"));
  serve("anchorfeed.com", "/", "text/html", R"(<a href="/blog/feed">Subscribe</a>)");
  serve("anchorfeed.com", "/blog/feed", "application/atom+xml",
        R"(<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom"><title>Anchored</title>
           <entry><id>a1</id><title>Entry</title><link href="https://anchorfeed.com/e1"/></entry></feed>)");
  serve("feedfront.com", "/", "application/rss+xml", rss("Front", "f"));
  web->https->onHost("plainsite.com", [](const ServedRequest&, Reply& out) { out.body = "<p>no feeds</p>"; });

  auto dir = support::MakeTempDir("sorvane-pipeline");
  writeGzip(dir / "vertices.txt.gz",
            "1\tcom.linkfeed\t1\n2\tcom.anchorfeed\t1\n3\tcom.feedfront\t1\n4\tcom.deadsite\t1\n5\tcom.plainsite\t1\n");
  support::Process service(
      support::ServiceBinary(), dir,
      support::ServiceEnv(dbUrl, {{"HTTP_CONNECT_TO", std::getenv("HTTP_CONNECT_TO")},
                                  {"HTTP_CA_FILE", std::getenv("HTTP_CA_FILE")}}));

  const std::vector<std::string> feeds = {"linkfeed.com/rss.xml", "anchorfeed.com/blog/feed", "feedfront.com"};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int64_t checkedFeeds = 0, items = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    (void)db->QueryRow("SELECT COUNT(*) FROM feeds WHERE url = ANY($1::text[]) AND last_crawled_at IS NOT NULL AND title IS NOT NULL",
                       std::string("{linkfeed.com/rss.xml,anchorfeed.com/blog/feed,feedfront.com}"))
        .Scan(&checkedFeeds);
    (void)db->QueryRow("SELECT COUNT(*) FROM items").Scan(&items);
    if (checkedFeeds == 3 && items == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(checkedFeeds, 3) << service.Stdout();
  EXPECT_EQ(items, 5);

  std::string type;
  ASSERT_TRUE(db->QueryRow("SELECT type FROM feeds WHERE url = 'anchorfeed.com/blog/feed'").Scan(&type));
  EXPECT_EQ(type, "atom");  // stored as unknown from the anchor, typed by its first check
  std::optional<std::string> deadError;
  ASSERT_TRUE(db->QueryRow("SELECT last_error FROM domains WHERE host = 'deadsite'").Scan(&deadError));
  EXPECT_TRUE(deadError && deadError->starts_with("Get \"http://deadsite.com/robots.txt\": ")) << deadError.value_or("NULL");

  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(), 0);
  std::string out = service.Stdout();
  EXPECT_NE(out.find("Import batch 1: 5 domains (total: 5)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" liveness, 0 deep\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" check: "), std::string::npos) << out;
  EXPECT_NE(out.find("Shutdown complete\n"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
