/*
 * Runs the built service as a child process and judges it from outside, by its HTTP replies,
 * metrics, output and exit code. The first test owns a PostgreSQL cluster, which it stops and
 * restarts under the running service; the others use the shared database fixture. A TLD server
 * that withholds its reply keeps start-up at a known point, so a test can look at the early state
 * or take a baseline before letting work begin. Polling helpers absorb the delay between a change
 * and its visible effect.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "support/database.h"
#include "support/local_web.h"
#include "support/paths.h"
#include "support/process.h"

namespace {

using support::Reply;
using support::ServedRequest;
using Clock = std::chrono::steady_clock;

// Tail of a connect-to rule: put after "deadsite.com:443" it gives host, port, then the address
// and port to use instead. It must stay above the web server's definition, which reads it during
// static initialization.
const std::string kRefused = ":127.0.0.1:" + std::to_string(support::kRefusingPort);
support::LocalWeb* const web = support::LocalWebFor({"deadsite.com:443" + kRefused, "deadsite.com:80" + kRefused,
                                                     "www.deadsite.com:443" + kRefused, "www.deadsite.com:80" + kRefused});

// Status 0 stands for no HTTP reply at all, such as a refused connection or a timeout.
struct Answer {
  int status = 0;
  std::string body;
};

Answer fetch(int port, const std::string& path, const std::string& address = "127.0.0.1") {
  httplib::Client client(address, port);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(5));
  auto r = client.Get(path);
  return r ? Answer{r->status, r->body} : Answer{};
}

// Asks until the reply is the expected one or the time is up; gives the last reply.
Answer waitFor(int port, const std::string& path, int status, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The limit is tested only between requests, so a slow last request can run past it by its own
  // timeouts.
  auto deadline = Clock::now() + limit;
  Answer last;
  while (Clock::now() < deadline) {
    last = fetch(port, path);
    if (last.status == status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// Wraps the script in single quotes for the outer shell; a quote inside closes the string, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s'. The result is the raw status from
// std::system, of which callers only compare 0, meaning success.
int shell(const std::string& script) {
  std::string quoted = "'";
  for (char ch : script) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return std::system(("bash -c " + quoted + "'").c_str());
}

// A PostgreSQL cluster of the test's own, so it can be stopped and started again.
struct OwnCluster {
  std::filesystem::path dir = support::MakeTempDir("sorvane-ops-pg");
  std::string port;
  // Each shell() call is a new process, so the script's functions have to be sourced again in
  // front of every command.
  std::string prelude = ". " + (support::SourceDir() / "scripts" / "postgres.sh").string() + "; ";

  OwnCluster() {
    chmod(dir.c_str(), 0755);  // the server's own user must reach its data folder
    // A port found free can be taken by a parallel test before the server binds it: try another.
    int started = -1;
    // Each round asks for a new port and tries to start on it; a nonzero result leads to the next
    // round, up to five.
    for (int attempt = 0; attempt < 5 && started != 0; ++attempt) {
      FILE* free = popen(("bash -c \"" + prelude + "free_port\"").c_str(), "r");
      char line[32] = {0};
      // Cuts the line at its newline, since the port is later pasted into commands and the URL.
      if (free && std::fgets(line, sizeof line, free)) port = std::string(line, std::strcspn(line, "\n"));
      if (free) pclose(free);
      started = start();
    }
    EXPECT_EQ(started, 0);
    // The database name here must match the one in url(). This runs once; a later start() reuses
    // the same data folder.
    EXPECT_EQ(shell((support::SourceDir() / "scripts" / "bootstrap-db.sh").string() + " 'host=127.0.0.1 port=" + port +
                    " user=postgres' news_sorvane >/dev/null"),
              0);
  }
  // The server must be down before its data folder is deleted.
  ~OwnCluster() {
    stop();
    std::filesystem::remove_all(dir);
  }
  // Uses the stored port and folder, so after stop() the cluster comes back at the same URL and a
  // running service can reconnect.
  int start() { return shell(prelude + "start_cluster '" + (dir / "data").string() + "' " + port); }
  int stop() { return shell(prelude + "stop_cluster '" + (dir / "data").string() + "'"); }
  std::string url() const { return "postgres://postgres@127.0.0.1:" + port + "/news_sorvane?sslmode=disable"; }
};

// A TLD list whose fetch waits until released, which holds the start-up in its first sync.
struct HeldTldList {
  support::HttpServer server;
  std::promise<void> release;
  // A shared future lets several requests wait on the one release; the handler keeps its own copy.
  std::shared_future<void> released = release.get_future().share();
  HeldTldList() {
    server.onOther([f = released](const ServedRequest&, Reply& out) {
      f.wait();
      out.status = 503;
    });
  }
  // Releases waiting handlers before the members are destroyed, so a test that ends early does not
  // leave the server with a blocked request.
  ~HeldTldList() { open(); }
  void open() {
    // A second set_value throws future_error. Swallowing it lets a test call open() and the
    // destructor call it again.
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  }
};

// Walks one process through starting, ready, database lost and database back. Liveness must stay
// 200 in each state where it is asked, while readiness changes; the same process has to recover
// without a restart.
TEST(Operations, HealthAndReadinessFollowStartUpAndTheDatabase) {
  OwnCluster pg;
  HeldTldList tlds;
  auto dir = support::MakeTempDir("sorvane-ops");
  support::Process service(support::ServiceBinary(), dir,
                           support::ServiceEnv(pg.url(), {{"TLD_LIST_URL", tlds.server.url("/tlds.txt")}}));
  ASSERT_TRUE(service.WaitForOutput("TLD sync: fetching")) << service.Stdout() << service.Stderr();
  Answer health = waitFor(4321, "/healthz", 200);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  // One request is enough here: the held TLD reply keeps the service in its starting state until
  // open().
  Answer ready = fetch(4321, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "starting\n");

  tlds.open();
  ready = waitFor(4321, "/readyz", 200);
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body, "ok\n");

  ASSERT_EQ(pg.stop(), 0);
  // Polls because the loss may take a moment to show. The body tells this 503 from the earlier
  // "starting" one.
  ready = waitFor(4321, "/readyz", 503);
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "database unavailable\n");
  health = fetch(4321, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  ASSERT_EQ(pg.start(), 0);
  ready = waitFor(4321, "/readyz", 200);
  EXPECT_EQ(ready.status, 200) << ready.body;

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  std::filesystem::remove_all(dir);
}

// The value of one series of a scrape ("name" or "name{labels}"); -1 when it is missing.
double series(const std::string& scrape, const std::string& name) {
  // The leading newline and trailing space force a whole-name match at the start of a line, so
  // HELP and TYPE lines or longer names sharing the prefix are passed over.
  std::string key = "\n" + name + " ";
  size_t at = scrape.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(scrape.c_str() + at + key.size(), nullptr);
}

void writeGzip(const std::filesystem::path& path, const std::string& text) {
  gzFile out = gzopen(path.c_str(), "wb");
  // ASSERT_NE leaves only this helper, not the calling test, and needs the void return type.
  ASSERT_NE(out, nullptr);
  gzwrite(out, text.data(), unsigned(text.size()));
  gzclose(out);
}

class Metrics : public support::DatabaseTest {};

TEST_F(Metrics, CountersMoveWithACrawlAndCheckRun) {
  const std::string page =
      R"(<html><head><link rel="alternate" type="application/rss+xml" href="/rss.xml"></head><body>Hi</body></html>)";
  const std::string rss =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title>"
      "<item><title>One</title><link>https://x.com/1</link><guid>g1</guid></item>"
      "<item><title>Two</title><link>https://x.com/2</link><guid>g2</guid></item></channel></rss>";
  // The handler outlives this call, so it captures type and body by value.
  auto serve = [](const std::string& host, const std::string& path, const std::string& type, const std::string& body) {
    web->https->on(host, "GET", path, [type, body](const ServedRequest&, Reply& out) {
      out.headers = {{"Content-Type", type}};
      out.body = body;
    });
  };
  serve("linkfeed.com", "/", "text/html", page);
  serve("linkfeed.com", "/rss.xml", "application/rss+xml", rss);
  serve("feedfront.com", "/", "application/rss+xml", rss);
  // Gives 304 only when the request carries the ETag, quotes included, that the test stores in the
  // feed's row below.
  web->https->on("etagfeed.com", "GET", "/feed.xml", [](const ServedRequest& req, Reply& out) {
    out.status = req.header("If-None-Match") == "\"v1\"" ? 304 : 200;
  });
  web->https->on("brokenfeed.com", "GET", "/feed.xml", [](const ServedRequest&, Reply& out) { out.status = 500; });

  auto dir = support::MakeTempDir("sorvane-ops");
  // Hosts are listed with their labels reversed: com.linkfeed is linkfeed.com. Two of them answer,
  // and deadsite.com is routed to the refusing port.
  writeGzip(dir / "vertices.txt.gz", "1\tcom.linkfeed\t1\n2\tcom.feedfront\t1\n3\tcom.deadsite\t1\n");
  HeldTldList tlds;
  support::Process service(support::ServiceBinary(), dir,
                           support::ServiceEnv(dbUrl, {{"HTTP_CONNECT_TO", std::getenv("HTTP_CONNECT_TO")},
                                                       {"HTTP_CA_FILE", std::getenv("HTTP_CA_FILE")},
                                                       {"SEED_HOSTS", "linkfeed.com"},
                                                       {"TLD_LIST_URL", tlds.server.url("/tlds.txt")}}));
  ASSERT_TRUE(service.WaitForOutput("Metrics running at http://127.0.0.1:9321/metrics\n"))
      << service.Stdout() << service.Stderr();
  ASSERT_TRUE(service.WaitForOutput("TLD sync: fetching"));
  // The crawl waits for the first TLD sync, and no feed exists yet: nothing has been counted.
  Answer before = fetch(9321, "/metrics");
  ASSERT_EQ(before.status, 200);
  // A missing series reads as -1, so comparing with 0 also requires each one to be exposed before
  // its first event.
  for (const char* name : {"sorvane_liveness_checks_total{result=\"live\"}", "sorvane_host_crawls_total{result=\"crawled\"}",
                           "sorvane_pages_fetched_total{result=\"ok\"}", "sorvane_feed_checks_total{outcome=\"news\"}",
                           "sorvane_items_stored_total", "sorvane_feeds_discovered_total"})
    EXPECT_EQ(series(before.body, name), 0) << name << before.body;

  // Three known feeds due at once: one unchanged since its last check, one failing, one on a dead host.
  for (const char* url : {"etagfeed.com/feed.xml", "brokenfeed.com/feed.xml", "deadsite.com/feed.xml"})
    ASSERT_TRUE(db->Exec("INSERT INTO feeds (url, type, discovered_at, next_crawl_at, etag, status) "
                         "VALUES ($1, 'rss', NOW(), NOW(), '\"v1\"', 'pass')",
                         url));
  // The first answer may wait for the listener to open; refused connections count nothing.
  EXPECT_EQ(waitFor(4321, "/healthz", 200).status, 200);
  // Together with the successful poll just above, this makes the two /healthz replies expected
  // below.
  EXPECT_EQ(fetch(4321, "/healthz").status, 200);
  tlds.open();

  // Values are increases over the first scrape. The four timed checks are one each of news,
  // not_modified, http_error and unreachable; only the news check brings a body, hence one
  // rss.size() of feed bytes.
  const std::vector<std::pair<std::string, double>> expected = {
      {"sorvane_liveness_checks_total{result=\"live\"}", 2},
      {"sorvane_liveness_checks_total{result=\"dead\"}", 1},
      {"sorvane_host_crawls_total{result=\"crawled\"}", 2},
      {"sorvane_host_crawls_total{result=\"could_not_connect\"}", 0},
      {"sorvane_pages_fetched_total{result=\"ok\"}", 2},
      {"sorvane_page_bytes_total", double(page.size() + rss.size())},
      {"sorvane_feeds_discovered_total", 2},  // linkfeed.com/rss.xml from the link, feedfront.com itself
      {"sorvane_feed_checks_total{outcome=\"news\"}", 1},  // the linked feed is due at once, the other in 100 s
      {"sorvane_feed_checks_total{outcome=\"not_modified\"}", 1},
      {"sorvane_feed_checks_total{outcome=\"http_error\"}", 1},
      {"sorvane_feed_checks_total{outcome=\"unreachable\"}", 1},
      {"sorvane_feed_checks_total{outcome=\"read_error\"}", 0},
      {"sorvane_feed_check_duration_seconds_count", 4},
      {"sorvane_feed_bytes_total", double(rss.size())},
      {"sorvane_items_stored_total", 4},  // two from the front page, two from the linked feed's check
      {"sorvane_http_responses_total{route=\"/healthz\",code=\"200\"}", 2},
      {"sorvane_queue_depth{queue=\"crawl\"}", 0},
      {"sorvane_queue_depth{queue=\"check\"}", 0},
  };
  // A series absent from the first scrape counts as 0 there, but one absent now stays -1, so it
  // fails even where 0 is expected: -1 - 0 is not 0.
  auto matches = [&](const std::string& scrape) {
    for (const auto& [name, value] : expected)
      if (series(scrape, name) - std::max(series(before.body, name), 0.0) != value) return false;
    return true;
  };
  Answer after;
  // Counters settle at different times, so scraping goes on until all agree in one scrape. On
  // timeout the last scrape is kept, and the loop below names each series that differs.
  for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
    after = fetch(9321, "/metrics");
    if (matches(after.body)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (const auto& [name, value] : expected)
    EXPECT_EQ(series(after.body, name) - std::max(series(before.body, name), 0.0), value) << name;
  // The number of statements is not fixed, so this one only has to grow.
  EXPECT_GT(series(after.body, "sorvane_db_statement_duration_seconds_count"),
            series(before.body, "sorvane_db_statement_duration_seconds_count"));
  // The default address is loopback only: another local address of the machine is refused.
  EXPECT_EQ(fetch(9321, "/metrics", "127.0.0.2").status, 0);

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  // The dead host and the failing feed are ordinary outcomes and must leave nothing on the error
  // stream.
  EXPECT_EQ(service.Stderr(), "");
  std::filesystem::remove_all(dir);
}

TEST_F(Metrics, TimestampsInFrontOfEveryLineWhenAsked) {
  auto dir = support::MakeTempDir("sorvane-ops");
  support::Process service(support::ServiceBinary(), dir, support::ServiceEnv(dbUrl, {{"LOG_TIMESTAMPS", "1"}}));
  ASSERT_TRUE(service.WaitForOutput("UpdateStats: complete")) << service.Stdout() << service.Stderr();
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(), 0);
  // "2006-01-02T15:04:05.000Z ": digits wherever the layout has a 0.
  const std::string layout = "0000-00-00T00:00:00.000Z ";
  // Checks shape, not ranges: index 10 must be 'T', while a month of 13 would pass. The size test
  // comes first to keep the indexing in bounds, and the cast is needed because isdigit is
  // undefined for negative char values.
  auto stamped = [&](const std::string& line) {
    if (line.size() < layout.size()) return false;
    for (size_t i = 0; i < layout.size(); ++i)
      if (layout[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != layout[i]) return false;
    return true;
  };
  std::istringstream lines(service.Stdout());
  std::vector<std::string> texts;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(stamped(line)) << line;
    // Drops exactly the 25 characters of the layout, its final space included, so a message's own
    // indentation survives, as in "  Connected to PostgreSQL" below.
    texts.push_back(line.substr(layout.size()));
  }
  // Stops the test before front() could be called on an empty vector.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts.front(), "Connecting to database...");
  // Passed on before the process ended (a loop's line may still come after it).
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Shutdown complete"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "  Connected to PostgreSQL"), texts.end());
  std::filesystem::remove_all(dir);
}

}  // namespace
