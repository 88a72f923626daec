// Publish path cost: CPU time per post spent in the service's own process, against the real
// PDS that the tests start (tests/support/pds).
//
//   bench_publish [--posts=N]
//
// A temporary PostgreSQL cluster (tests/support/pg-cluster.sh) holds one approved feed; the
// PDS is started as the tests start it (node, installed once into $HOME/.cache/sorvane-pds).
// The publish loop runs on this thread without its one-second pacing, which is the loop's
// rule rather than a cost. A first cycle creates the feed's account and is not counted. Then
// two phases of N posts each (200 unless --posts says otherwise): items with a link and two
// tags, and the same with a picture (a 400 × 300 JPEG from a local HTTP server) that becomes
// the card's thumbnail. Each post is the whole path: reading the items, the account lookup,
// the short link, composing, the PDS exchange (and for the second phase the picture's fetch
// and upload) and marking the item published.
//
// Figures: this thread's CPU (getrusage RUSAGE_THREAD, user + system) per post; the PDS and
// the picture server run in other processes or threads and are not counted. Wall time per
// post is shown beside it; it is mostly the PDS's own time. Build without sanitizers
// (-DCMAKE_BUILD_TYPE=Release -DSORVANE_SANITIZE=OFF) for meaningful figures.
//
// Beside the first phase's posts per second: a bare client, one curl process posting the
// same records (read back from the PDS) one after the other on one kept-alive connection to
// an account of its own, with nothing else around them; the ratio is the service's share of
// what the PDS allows.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "node/crawler.h"
#include "net/http_client.h"
#include "feeds/item_store.h"
#include "images/image_codec.h"
#include "pds/pds_settings.h"
#include "publish/publish_loop.h"
#include "storage/open.h"
#include "support/http_server.h"
#include "support/local_pds.h"
#include "support/paths.h"
#include "support/temp_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kFeed[] = "benchnews.com/feed";

double threadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The loop's own lines go to /dev/null while it runs, so the figures stay readable.
template <class F>
void quietly(F&& body) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  body();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

bool addItems(storage::DB& db, const std::string& prefix, int count, const std::string& picture) {
  for (int i = 0; i < count; ++i) {
    const std::string n = prefix + std::to_string(i);
    auto done = db.Exec(
        "INSERT INTO items (feed_url, guid, title, link, description, pub_date, discovered_at, tags, image_urls) "
        "VALUES ($1, $2, $3, $4, $5, NOW(), NOW(), '[\"Bench\",\"World News\"]', $6)",
        kFeed, "https://benchnews.com/story/" + n, "Story " + n, "https://benchnews.com/story/" + n,
        "<p>The <b>story</b> of item " + n + " &amp; what followed.</p>",
        picture.empty() ? storage::Param() : storage::Param("[\"" + picture + "\"]"));
    if (!done) {
      std::fprintf(stderr, "insert item: %s\n", done.error().message.c_str());
      return false;
    }
  }
  return true;
}

// Cycles until the feed has nothing left to publish; false when a cycle posts nothing.
bool publishAll(core::Crawler& c, publish::PublishLoop& loop) {
  for (;;) {
    const int64_t before = feeds::GetUnpublishedItemCount(*c.db, kFeed).value_or(-1);
    if (before == 0) return true;
    loop.RunCycle();
    if (feeds::GetUnpublishedItemCount(*c.db, kFeed).value_or(-1) == before) return false;
  }
}

struct Phase {
  double cpuPerPost;
  double wallPerPost;
};

// The records of the feed's published posts, as the PDS stores them.
std::vector<nlohmann::json> postedRecords(storage::DB& db, const std::string& pdsURL, const std::string& prefix) {
  std::vector<nlohmann::json> records;
  auto rows = db.Query("SELECT published_uri FROM items WHERE feed_url = $1 AND guid LIKE $2 AND published_uri IS NOT NULL",
                       kFeed, "https://benchnews.com/story/" + prefix + "%");
  if (!rows) return records;
  common::http::Client client;
  for (const storage::Row& row : *rows) {
    std::string uri;
    if (!row.Scan(&uri)) continue;
    // at://did/collection/rkey
    const std::string path = uri.substr(5);
    const std::size_t a = path.find('/'), b = path.rfind('/');
    auto reply = client.Get(pdsURL + "/xrpc/com.atproto.repo.getRecord?repo=" + path.substr(0, a) +
                            "&collection=app.bsky.feed.post&rkey=" + path.substr(b + 1));
    if (reply && reply->status == 200) records.push_back(nlohmann::json::parse(reply->body)["value"]);
  }
  return records;
}

// Seconds the bare client takes to post the records to a new account; negative on failure.
double bareClientSeconds(const support::LocalPds& pds, const std::vector<nlohmann::json>& records) {
  const publish::Publisher publisher(pds.url());
  auto invite = publisher.CreateInviteCode(pds.adminPassword(), 1);
  if (!invite) return -1;
  auto session = publisher.CreateAccount("barebench.sorvane.test", "bare@bench.test", "bare-bench-pass", *invite);
  if (!session) {
    std::fprintf(stderr, "bare account: %s\n", session.error().message.c_str());
    return -1;
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench-publish-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string config;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::filesystem::path body = dir / ("record-" + std::to_string(i) + ".json");
    nlohmann::json request = {{"repo", session->DID}, {"collection", "app.bsky.feed.post"}, {"record", records[i]}};
    std::FILE* out = std::fopen(body.c_str(), "w");
    if (!out) return -1;
    std::fputs(request.dump().c_str(), out);
    std::fclose(out);
    if (i > 0) config += "next\n";
    config += "url = \"" + pds.url() + "/xrpc/com.atproto.repo.createRecord\"\n";
    config += "header = \"Content-Type: application/json\"\nheader = \"Authorization: Bearer " + session->AccessJwt + "\"\n";
    config += "data-binary = \"@" + body.string() + "\"\nfail\noutput = \"/dev/null\"\n";
  }
  const std::filesystem::path file = dir / "curl.conf";
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (!out) return -1;
  std::fputs(config.c_str(), out);
  std::fclose(out);
  const auto started = Clock::now();
  const int status = std::system(("curl -sS -K " + file.string()).c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::filesystem::remove_all(dir);
  return status == 0 ? seconds : -1;
}

std::optional<Phase> measure(core::Crawler& c, publish::PublishLoop& loop, const std::string& prefix, int posts,
                             const std::string& picture) {
  if (!addItems(*c.db, prefix, posts, picture)) return std::nullopt;
  const auto wall = Clock::now();
  const double cpu = threadCpuSeconds();
  bool done = false;
  quietly([&] { done = publishAll(c, loop); });
  const double cpuSpent = threadCpuSeconds() - cpu;
  const double wallSpent = std::chrono::duration<double>(Clock::now() - wall).count();
  if (!done) {
    std::fprintf(stderr, "phase %s: items stayed unpublished\n", prefix.c_str());
    return std::nullopt;
  }
  return Phase{cpuSpent / posts, wallSpent / posts};
}

int run(int posts) {
  support::TempCluster cluster("bench-publish-pg");
  const std::string url = cluster.freshDatabase("bench_publish");
  if (url.empty()) return 1;
  auto db = storage::OpenDatabase(url);
  if (!db) {
    std::fprintf(stderr, "open database: %s\n", db.error().message.c_str());
    return 1;
  }

  // Stopped however the run ends.
  struct StartedPds : support::LocalPds {
    StartedPds() { SetUp(); }
    ~StartedPds() { TearDown(); }
  } pds;
  if (pds.url().empty()) {
    std::fprintf(stderr, "the local PDS did not start\n");
    return 1;
  }

  publish::Picture p{.width = 400, .height = 300, .rgba = {}};
  for (int i = 0; i < p.width * p.height; ++i)
    p.rgba.insert(p.rgba.end(), {uint8_t(i % 251), uint8_t(i / 400), 120, 255});
  const std::string jpeg = publish::encodeJpeg(p, 85).value_or("");
  support::HttpServer pictures;
  pictures.on("127.0.0.1", "GET", "/story.jpg", [&jpeg](const support::ServedRequest&, support::Reply& out) {
    out.headers = {{"Content-Type", "image/jpeg"}};
    out.body = jpeg;
  });

  core::Crawler c(*db);
  auto feed = (*db)->Exec(
      "INSERT INTO feeds (url, type, discovered_at, title, description, status, publish_status, next_crawl_at) "
      "VALUES ($1, 'rss', NOW(), 'Bench News', 'Stories', 'pass', 'pass', NOW() + INTERVAL '1 day')",
      kFeed);
  if (!feed) {
    std::fprintf(stderr, "insert feed: %s\n", feed.error().message.c_str());
    return 1;
  }
  publish::PublishLoop loop(c, publish::PdsSettings{pds.url(), pds.adminPassword(), "bench-feed-pass"});
  loop.pause = std::chrono::milliseconds(0);

  // The account's creation and first sign-in, not counted.
  bool warm = addItems(**db, "warm-", 1, "");
  quietly([&] { warm = warm && publishAll(c, loop); });
  if (!warm) return 1;

  auto plain = measure(c, loop, "plain-", posts, "");
  auto pictured = measure(c, loop, "pictured-", posts, pictures.url("/story.jpg"));
  if (!plain || !pictured) return 1;
  const std::vector<nlohmann::json> records = postedRecords(**db, pds.url(), "plain-");
  const double bare = records.size() == size_t(posts) ? bareClientSeconds(pds, records) : -1;
  if (bare <= 0) {
    std::fprintf(stderr, "the bare client failed (%zu records read back)\n", records.size());
    return 1;
  }

  std::printf("publish path, %d posts per phase (thumbnail %zu bytes)\n", posts, jpeg.size());
  std::printf("  link and tags:             %6.2f ms CPU per post, %6.1f ms wall\n", plain->cpuPerPost * 1e3,
              plain->wallPerPost * 1e3);
  std::printf("  link, tags and thumbnail:  %6.2f ms CPU per post, %6.1f ms wall\n", pictured->cpuPerPost * 1e3,
              pictured->wallPerPost * 1e3);
  const double service = 1.0 / plain->wallPerPost, bareRate = posts / bare;
  std::printf("posts per second, link and tags: service %.1f, bare client (curl, same records) %.1f, ratio %.2f\n",
              service, bareRate, service / bareRate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int posts = 200;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--posts=")) {
      posts = std::atoi(argv[i] + std::strlen("--posts="));
    } else {
      std::fprintf(stderr, "usage: %s [--posts=N]\n", argv[0]);
      return 2;
    }
  }
  if (posts <= 0) return 2;
  // Handles on the local PDS end in its handle domain; the PDS scripts live in the source tree.
  setenv("SERVICE_DOMAIN", support::LocalPds::kHandleDomain, 1);
  setenv("SORVANE_SOURCE_DIR", SORVANE_SOURCE_DIR, 0);
  return run(posts);
}
