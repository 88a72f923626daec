// Discovery pipeline throughput: the built service against a synthetic web on loopback.
//
//   bench_pipeline [--seconds=N] [--hosts=N] [--feed-hosts=N] [--hostile=K] [--nodes=N] [--latency-ms=N]
//                  [--silent-percent=P] [--preload] [--resolver] [--dns-delay-ms=N] [--service=PATH]
//
// One HTTPS server (certificates from the test CA, which the service trusts through
// HTTP_CA_FILE) and one plain HTTP server answer for every host name through HTTP_CONNECT_TO.
// Both are event-driven, with a few threads each, so that thousands of connections at once
// measure the service and not the servers.
// With --resolver the names are looked up instead, as on the internet: the bench runs in
// network and mount namespaces of its own (it needs root), answers DNS on 127.0.0.1:53
// through a resolv.conf mounted over /etc/resolv.conf, and gives each site an address of its
// own in 127.0.0.0/8, where the servers listen on ports 443 and 80. The service then keeps
// connections per host as it would on the web, where HTTP_CONNECT_TO would pool all of them
// under the servers' one address, and it pays for its lookups; --dns-delay-ms=N holds each
// answer back N ms, as a recursive resolver that has to ask further, so lookups stay in flight.
// Sites site0.com … site<N-1>.com (10,000 unless --hosts says otherwise) each have a start
// page announcing two RSS feeds in link elements and linking twice to an about page (which
// links to itself) and once to the next site; every feed has five items. No page links to
// "/": the crawl would fetch "https://host/" as a page apart from "https://host", and one
// GET / is to stay one host crawl. Half of the feeds send an ETag and Last-Modified
// and answer 304 to a matching If-None-Match; the other half send neither and always answer
// 200. HTTPS is served because the service tries https first everywhere (robots.txt, which is
// the liveness check, start page, first feed address variant), so every exchange goes through a TLS handshake as on the
// real web; the HTTP server only catches fall-backs, which should stay at zero.
// With --feed-hosts=N the feeds of site s sit on feeds<s % N>.com under "/<s>/" instead, as on
// a blog platform, so that the per-host limits of the checks show. robots.txt is 404 everywhere.
//
// The service runs for --seconds (300 by default, so that liveness, host crawls and feed checks
// each get a phase) in a temporary working directory
// holding vertices.txt.gz, with TLD_LIST_URL at a closed port. The database is DATABASE_URL
// when set (an empty database prepared with scripts/bootstrap-db.sh) or else a fresh copy of
// sorvane_template on a temporary cluster started with tests/support/pg-cluster.sh.
//
// Figures: the sites reached (those that had a request of any kind, so the figure does not
// depend on what the service asks a new host first), requests counted by the servers by kind
// (robots.txt = liveness check, GET / = host crawl, GET of a feed = feed check; HEAD is counted
// apart and stays at zero), CPU of the service from /proc/<pid>/stat, database
// transactions (xact_commit + xact_rollback of pg_stat_database; the items of one check are
// stored in one transaction, so this counts transactions, not statements), peak memory
// (VmHWM) and the machine's CPU use from /proc/stat.
//
// With --nodes=N, N services share the database, each in a working directory of its own
// with the same domain list; the first has every role, the others all but web (one port
// 4321); CPU and memory figures are their sums. The database server's CPU (its processes on
// this machine, from /proc) and the services' most connections at a sample are printed too.
//
// With --hostile=K every K-th site is hostile: its start page is 1,500,000 nested divs
// (7.5 MB) around the usual links, its posts feed holds 200,000 items, and its comments feed
// answers 503 with Retry-After: 60 every other time.
//
// With --latency-ms=N every reply is held back N ms, as on a link with a long round trip;
// with --silent-percent=P that share of the sites (every site whose number modulo 100 is
// below P) accepts connections and never answers, so each request to it lasts the client's
// whole time limit. With --preload the domains are written into the database as live ones
// (liveness passed, host crawl due) as soon as the service has made its tables, instead of
// coming from the domain list, so that the pace of host crawls and then of
// feed checks shows (vertices.txt.gz is then empty). Each window also shows the service's
// threads and the requests the servers are answering or holding (silent sites) at its end.
// Latency as on the internet: bench_pipeline --latency-ms=300 --silent-percent=10 --preload
// --hosts=100000 --seconds=300; the crawl's pace with the list imported by the service itself and
// a lookup per site: bench_pipeline --latency-ms=300 --silent-percent=10 --resolver --hosts=40000
// --seconds=90. CRAWL_CONCURRENCY, CHECK_CONCURRENCY, IMPORT_LEAD_DOMAINS and TZ are passed on to the
// service. Build without sanitizers
// (-DCMAKE_BUILD_TYPE=Release -DSORVANE_SANITIZE=OFF) for meaningful figures.

#include <fcntl.h>
#include <libpq-fe.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/dns_server.h"
#include "support/event_server.h"
#include "support/http_server.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using support::Reply;
using support::ServedRequest;

constexpr int kSampleSeconds = 10;
constexpr int kStopWaitSeconds = 30;
constexpr int kItemsPerFeed = 5;
constexpr std::string_view kFeedPaths[] = {"/feed.xml", "/comments/feed.xml"};

struct Options {
  int seconds = 300;
  int hosts = 10000;
  int hostile = 0;  // every hostile-th site is hostile; 0: none
  int feedHosts = 0;  // 0: each site serves its own feeds
  int nodes = 1;      // services sharing the database
  int latencyMs = 0;
  int silentPercent = 0;
  int dnsDelayMs = 0;
  bool preload = false;
  bool resolver = false;
  fs::path service = SORVANE_BINARY;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto number = [&](std::string_view prefix, int& out) {
      if (!arg.starts_with(prefix)) return false;
      std::string_view text = arg.substr(prefix.size());
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      return ec == std::errc() && end == text.data() + text.size() && out > 0;
    };
    if (number("--seconds=", o.seconds) || number("--hosts=", o.hosts) || number("--feed-hosts=", o.feedHosts) ||
        number("--hostile=", o.hostile) || number("--nodes=", o.nodes) || number("--latency-ms=", o.latencyMs) ||
        number("--silent-percent=", o.silentPercent) || number("--dns-delay-ms=", o.dnsDelayMs))
      continue;
    if (arg == "--preload") {
      o.preload = true;
      continue;
    }
    if (arg == "--resolver") {
      o.resolver = true;
      continue;
    }
    if (arg.starts_with("--service=")) {
      o.service = arg.substr(10);
      continue;
    }
    std::fprintf(stderr, "usage: %s [--seconds=N] [--hosts=N] [--feed-hosts=N] [--hostile=K] [--nodes=N] "
                 "[--latency-ms=N] [--silent-percent=P] [--preload] [--resolver] [--dns-delay-ms=N] [--service=PATH]\n", argv[0]);
    return std::nullopt;
  }
  return o;
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// What the servers answered, by kind of request.
enum Kind { Head, StartPage, InnerPage, Feed200, Feed304, Liveness, Other, Silent, kKinds };
constexpr const char* kKindNames[kKinds] = {"HEAD", "GET / (host crawl)", "GET /about",
                                            "feed 200", "feed 304", "robots.txt (liveness)", "other", "unanswered"};

using Counts = std::array<int64_t, kKinds>;

// The synthetic sites, served the same over both schemes.
class SyntheticWeb {
 public:
  SyntheticWeb(int hosts, int feedHosts, int hostile, int latencyMs, int silentPercent)
      : hosts_(hosts), feedHosts_(feedHosts), hostile_(hostile), latency_(latencyMs), silentPercent_(silentPercent), started_(std::time(nullptr)), lastModified_(httpDate(started_)), reached_(std::size_t(hosts)) {
    if (hostile_ == 0) return;
    for (int i = 0; i < 1500000; ++i) nesting_ += "<div>";
    hugeFeed_ = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Huge</title><language>en</language>";
    for (int i = 0; i < 200000; ++i) {
      std::string n = std::to_string(i);
      hugeFeed_ += "<item><title>Item " + n + "</title><guid>huge-" + n + "</guid><pubDate>" +
                   httpDate(started_ - 60 * i) + "</pubDate></item>";
    }
    hugeFeed_ += "</channel></rss>";
  }

  static std::string hostName(int site) { return "site" + std::to_string(site) + ".com"; }
  static std::string feedHostName(int host) { return "feeds" + std::to_string(host) + ".com"; }

  // The servers for both schemes; with `resolver` on ports 443 and 80 of every address.
  std::pair<std::unique_ptr<support::EventServer>, std::unique_ptr<support::EventServer>> servers(bool resolver) {
    auto server = [&](int scheme) {
      support::EventServer::Options o;
      o.ca = scheme == 0 ? &support::TestCa::Shared() : nullptr;
      if (resolver) {
        o.address = "0.0.0.0";
        o.port = scheme == 0 ? 443 : 80;
      }
      o.delay = latency_;
      // Silent sites are left unanswered: the service's time limit ends their requests.
      return std::make_unique<support::EventServer>(o, [this, scheme](const ServedRequest& r, Reply& out) {
        noteReached(r);
        if (silent(r)) {
          counts_[scheme][Silent] += 1;
          return false;
        }
        counts_[scheme][serve(r, out)] += 1;
        if (latency_.count() > 0) inFlight_.arrived(r.host, latency_);
        return true;
      });
    };
    return {server(0), server(1)};
  }

  // The address of each site and shared feed host in 127.0.0.0/8, host byte order.
  std::optional<uint32_t> addressOf(std::string_view name) const {
    if (auto site = siteOf(std::string(name))) return (127u << 24 | 16u << 16) + uint32_t(*site);
    if (feedHosts_ > 0 && name.starts_with("feeds") && name.ends_with(".com")) {
      int host = -1;
      auto [end, ec] = std::from_chars(name.data() + 5, name.data() + name.size() - 4, host);
      if (ec == std::errc() && end == name.data() + name.size() - 4 && host >= 0 && host < feedHosts_ &&
          feedHostName(host) == name)
        return (127u << 24 | 8u << 16) + uint32_t(host);
    }
    return std::nullopt;
  }

  // Requests so far, both schemes added up, and those over plain HTTP alone.
  Counts total() const {
    Counts c{};
    for (const auto& scheme : counts_)
      for (int k = 0; k < kKinds; ++k) c[k] += scheme[k].load();
    return c;
  }
  // Sites that had a request of any kind (the silent ones too), whatever the service asked first.
  int64_t reached() const { return reachedCount_.load(); }
  Counts plainHttp() const {
    Counts c{};
    for (int k = 0; k < kKinds; ++k) c[k] = counts_[1][k].load();
    return c;
  }
  // With a latency, the most requests one host held at once: every reply goes out one latency
  // after its request came, so those that came within one latency were in flight together.
  int mostInFlightAtOneHost() { return inFlight_.most(); }

 private:
  void noteReached(const ServedRequest& r) {
    if (auto site = siteOf(r.host); site && !reached_[std::size_t(*site)].exchange(true)) reachedCount_ += 1;
  }
  class InFlightByHost {
   public:
    void arrived(const std::string& host, std::chrono::milliseconds latency) {
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      auto& recent = arrivals_[host];
      while (!recent.empty() && recent.front() <= now - latency) recent.erase(recent.begin());
      recent.push_back(now);
      most_ = std::max(most_, int(recent.size()));
    }
    int most() {
      std::lock_guard lock(mu_);
      return most_;
    }

   private:
    std::mutex mu_;
    std::unordered_map<std::string, std::vector<Clock::time_point>> arrivals_;
    int most_ = 0;
  };

  bool silent(const ServedRequest& r) const {
    if (silentPercent_ == 0) return false;
    auto site = siteOf(r.host);
    return site && *site % 100 < silentPercent_;
  }

  std::optional<int> siteOf(const std::string& host) const {
    if (!host.starts_with("site") || !host.ends_with(".com")) return std::nullopt;
    std::string_view digits(host.data() + 4, host.size() - 8);
    int site = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), site);
    if (ec != std::errc() || end != digits.data() + digits.size() || site < 0 || site >= hosts_) return std::nullopt;
    if (hostName(site) != host) return std::nullopt;  // leading zeros name no site
    return site;
  }

  // A feed of the shared feed hosts: "/<site>/feed.xml" on feeds<site % N>.com.
  std::optional<Kind> sharedFeed(const ServedRequest& r, Reply& out) const {
    if (!r.host.starts_with("feeds") || r.path.size() < 2) return std::nullopt;
    std::size_t slash = r.path.find('/', 1);
    int site = -1;
    auto [end, ec] = std::from_chars(r.path.data() + 1, r.path.data() + std::min(slash, r.path.size()), site);
    if (ec != std::errc() || slash == std::string::npos || site < 0 || site >= hosts_) return std::nullopt;
    if (r.host != feedHostName(site % feedHosts_)) return std::nullopt;
    for (int k = 0; k < 2; ++k) {
      if (r.path.substr(slash) == kFeedPaths[k]) return feed(site, k, r, out);
    }
    return std::nullopt;
  }

  Kind serve(const ServedRequest& r, Reply& out) {
    if (r.path == "/robots.txt") {
      out.status = 404;
      return Liveness;
    }
    if (feedHosts_ > 0) {
      if (auto kind = sharedFeed(r, out)) return *kind;
    }
    auto site = siteOf(r.host);
    if (!site) {
      out.status = 404;
      return Other;
    }
    out.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    if (r.method == "HEAD") return Head;
    const bool hostile = hostile_ > 0 && *site % hostile_ == 0;
    if (r.path == "/") {
      out.body = hostile ? nesting_ + startPage(*site) : startPage(*site);
      return StartPage;
    }
    if (hostile && r.path == kFeedPaths[0]) {
      out.headers = {{"Content-Type", "application/rss+xml"}};
      out.body = hugeFeed_;
      return Feed200;
    }
    if (hostile && r.path == kFeedPaths[1] && flaps_++ % 2 == 0) {
      out.status = 503;
      out.headers = {{"Retry-After", "60"}};
      return Other;
    }
    if (r.path == "/about") {
      out.body = "<!DOCTYPE html><html><head><title>About</title></head><body><p>About this site.</p>"
                 "<a href=\"/about\">About</a></body></html>";
      return InnerPage;
    }
    for (int k = 0; k < 2; ++k) {
      if (r.path == kFeedPaths[k]) return feed(*site, k, r, out);
    }
    out.status = 404;
    return Other;
  }

  std::string startPage(int site) const {
    std::string name = hostName(site);
    const std::string feeds =
        feedHosts_ > 0 ? "https://" + feedHostName(site % feedHosts_) + "/" + std::to_string(site) : std::string();
    return "<!DOCTYPE html><html><head><title>" + name +
           "</title>"
           "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"Posts\" href=\"" + feeds + "/feed.xml\">"
           "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"Comments\" href=\"" + feeds +
           "/comments/feed.xml\">"
           "</head><body><h1>" +
           name + "</h1><p>A synthetic site.</p><a href=\"/about\">About</a> <a href=\"/about\">More</a> <a href=\"https://" +
           hostName((site + 1) % hosts_) + "/\">A friend</a></body></html>";
  }

  Kind feed(int site, int k, const ServedRequest& r, Reply& out) const {
    const bool conditional = (site + k) % 2 == 0;
    const std::string etag = "\"" + std::to_string(site) + "-" + std::to_string(k) + "-1\"";
    if (conditional && r.header("If-None-Match") == etag) {
      out.status = 304;
      out.headers = {{"ETag", etag}};
      return Feed304;
    }
    out.headers = {{"Content-Type", "application/rss+xml; charset=utf-8"}};
    if (conditional) {
      out.headers.emplace_back("ETag", etag);
      out.headers.emplace_back("Last-Modified", lastModified_);
    }
    const std::string home = "https://" + hostName(site) + "/";
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>" +
                       hostName(site) + (k == 0 ? " posts" : " comments") + "</title><link>" + home +
                       "</link><description>Synthetic feed</description><language>en</language>";
    for (int i = 0; i < kItemsPerFeed; ++i) {
      const std::string post = home + "posts/" + std::to_string(k) + "-" + std::to_string(i);
      body += "<item><title>Post " + std::to_string(i) + "</title><link>" + post + "</link><guid>" + post +
              "</guid><pubDate>" + httpDate(started_ - 3600 * i) + "</pubDate><description>Text of post " +
              std::to_string(i) + ".</description></item>";
    }
    out.body = body + "</channel></rss>";
    return Feed200;
  }

  const int hosts_;
  const int feedHosts_;
  const int hostile_;
  const std::chrono::milliseconds latency_;
  const int silentPercent_;
  std::string nesting_;
  std::string hugeFeed_;
  std::atomic<int64_t> flaps_{0};
  const std::time_t started_;
  const std::string lastModified_;
  std::array<std::array<std::atomic<int64_t>, kKinds>, 2> counts_{};
  std::vector<std::atomic<bool>> reached_;
  std::atomic<int64_t> reachedCount_{0};
  InFlightByHost inFlight_;
};

bool writeVertices(const fs::path& path, int hosts) {
  gzFile gz = gzopen(path.c_str(), "wb1");
  if (!gz) return false;
  for (int i = 0; i < hosts; ++i) {
    std::string line = std::to_string(i + 1) + "\tcom.site" + std::to_string(i) + "\t1\n";
    gzwrite(gz, line.data(), unsigned(line.size()));
  }
  return gzclose(gz) == Z_OK;
}

// "postgres://u@h:p/postgres?x" with another database name.
std::string withDatabase(const std::string& url, const std::string& database) {
  size_t slash = url.find('/', url.find("//") + 2);
  size_t query = url.find('?', slash);
  return url.substr(0, slash + 1) + database + (query == std::string::npos ? "" : url.substr(query));
}

// One libpq connection for the bench's own questions.
class Pg {
 public:
  explicit Pg(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) std::fprintf(stderr, "database: %s", PQerrorMessage(conn_));
  }
  ~Pg() { PQfinish(conn_); }
  Pg(const Pg&) = delete;
  Pg& operator=(const Pg&) = delete;

  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  int statements() const { return statements_; }

  // The cells of the first row; nullopt (with the error printed) on failure.
  std::optional<std::vector<std::string>> row(const std::string& sql) {
    ++statements_;
    PGresult* res = PQexec(conn_, sql.c_str());
    std::optional<std::vector<std::string>> out;
    if (PQresultStatus(res) == PGRES_COMMAND_OK) {
      out.emplace();
    } else if (PQresultStatus(res) == PGRES_TUPLES_OK) {
      out.emplace();
      for (int i = 0; PQntuples(res) > 0 && i < PQnfields(res); ++i) out->push_back(PQgetvalue(res, 0, i));
    } else {
      std::fprintf(stderr, "database: %s: %s", sql.c_str(), PQerrorMessage(conn_));
    }
    PQclear(res);
    return out;
  }

  std::optional<int64_t> number(const std::string& sql) {
    auto r = row(sql);
    if (!r || r->empty()) return std::nullopt;
    return std::atoll(r->front().c_str());
  }

 private:
  PGconn* conn_;
  int statements_ = 0;
};

// The tests' temporary cluster, started for this run and removed at its end.
class TempCluster {
 public:
  explicit TempCluster(fs::path state) : state_(std::move(state)) {}
  ~TempCluster() {
    if (started_) run("stop");
  }
  TempCluster(const TempCluster&) = delete;
  TempCluster& operator=(const TempCluster&) = delete;

  // The superuser URL of its "postgres" database; empty when the cluster did not start.
  std::string start() {
    started_ = true;
    if (!run("start")) return {};
    std::string url = support::ReadFile(state_ / "url");
    while (!url.empty() && (url.back() == '\n' || url.back() == ' ')) url.pop_back();
    return url;
  }

 private:
  bool run(const char* command) {
    std::string line = "'" SORVANE_SOURCE_DIR "/tests/support/pg-cluster.sh' " + std::string(command) + " '" +
                       state_.string() + "' >'" + state_.string() + "." + command + ".log' 2>&1";
    int status = std::system(line.c_str());
    if (status != 0) std::fprintf(stderr, "pg-cluster.sh %s failed; see %s.%s.log\n", command, state_.c_str(), command);
    return status == 0;
  }

  fs::path state_;
  bool started_ = false;
};

// The service in its working directory, its output in service.log there.
pid_t startService(const fs::path& binary, const fs::path& dir, const std::vector<std::string>& env) {
  std::string program = binary.string();
  std::vector<std::string> envText = env;
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  std::string workDir = dir.string();
  int log = ::open((dir / "service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) return -1;
  // Only async-signal-safe calls between fork and exec: the servers' threads are running.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    if (chdir(workDir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  ::close(log);
  return pid;
}

// SIGTERM, then SIGKILL if it has not ended within the wait; the exit status or -1.
int stopService(pid_t pid) {
  kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(kStopWaitSeconds);
  int raw = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid, &raw, WNOHANG) == pid) return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "the service did not stop within %d s after SIGTERM; killed\n", kStopWaitSeconds);
  kill(pid, SIGKILL);
  waitpid(pid, &raw, 0);
  return -1;
}

bool exited(pid_t pid) {
  int raw = 0;
  return waitpid(pid, &raw, WNOHANG) == pid;
}

struct ProcStat {
  double cpuSeconds = 0;  // user + system, all threads
  long rssKiB = 0;
  long hwmKiB = 0;
  int threads = 0;
};

ProcStat readProc(const std::string& pid) {
  ProcStat s;
  std::string stat = support::ReadFile("/proc/" + pid + "/stat");
  if (size_t paren = stat.rfind(')'); paren != std::string::npos) {
    std::istringstream fields(stat.substr(paren + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // After the command: state is field 3, utime 14, stime 15, num_threads 20.
    if (f.size() > 17) {
      s.cpuSeconds = double(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) / double(sysconf(_SC_CLK_TCK));
      s.threads = std::atoi(f[17].c_str());
    }
  }
  std::istringstream status(support::ReadFile("/proc/" + pid + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rssKiB = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) s.hwmKiB = std::atol(line.c_str() + 6);
  }
  return s;
}

// All cores: busy and total jiffies since boot.
struct MachineCpu {
  int64_t busy = 0;
  int64_t total = 0;
};

MachineCpu readMachineCpu() {
  std::istringstream in(support::ReadFile("/proc/stat"));
  std::string label;
  in >> label;
  MachineCpu m;
  for (int i = 0; i < 8; ++i) {
    int64_t v = 0;
    in >> v;
    m.total += v;
    if (i != 3 && i != 4) m.busy += v;  // idle and iowait
  }
  return m;
}

// The database server's CPU (of its processes that run on this machine, each at the most
// it was seen with, so a backend that ended keeps its share) and the services' connections.
struct DatabaseLoad {
  double cpuSeconds = 0;
  int connections = 0;
};
class DatabaseMeter {
 public:
  DatabaseLoad read(Pg& pg) {
    DatabaseLoad load;
    auto r = pg.row("SELECT coalesce(string_agg(pid::text, ' '), ''), count(*) FILTER (WHERE datname = "
                    "current_database() AND backend_type = 'client backend' AND pid <> pg_backend_pid()) "
                    "FROM pg_stat_activity");
    if (!r || r->size() != 2) return load;
    std::istringstream pids((*r)[0]);
    for (std::string pid; pids >> pid;) cpu_[pid] = std::max(cpu_[pid], readProc(pid).cpuSeconds);
    for (const auto& [pid, seconds] : cpu_) load.cpuSeconds += seconds;
    load.connections = std::atoi((*r)[1].c_str());
    return load;
  }

 private:
  std::map<std::string, double> cpu_;
};

struct Sample {
  double at = 0;  // seconds since the service started
  Counts counts{};
  int64_t reached = 0;   // sites that had a request
  int64_t inFlight = 0;  // requests the servers were answering (or holding, for silent sites)
  ProcStat service;
  double benchCpu = 0;
  MachineCpu machine;
  int64_t transactions = 0;
  DatabaseLoad database;
};

int64_t checks(const Counts& c) { return c[Feed200] + c[Feed304]; }
int64_t allChecks(const Counts& c) { return c[Liveness] + c[StartPage] + checks(c); }

Counts minus(const Counts& a, const Counts& b) {
  Counts d{};
  for (int k = 0; k < kKinds; ++k) d[k] = a[k] - b[k];
  return d;
}

// The best rate per minute over any run of windows spanning at least 60 s.
template <typename Of>
double bestMinute(const std::vector<Sample>& samples, Of of) {
  double best = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    for (size_t j = i + 1; j < samples.size(); ++j) {
      double span = samples[j].at - samples[i].at;
      if (span < 59.5) continue;
      best = std::max(best, double(of(samples[j]) - of(samples[i])) * 60 / span);
      break;
    }
  }
  return best;
}

int64_t livenessOf(const Sample& s) { return s.counts[Liveness]; }
int64_t crawlsOf(const Sample& s) { return s.counts[StartPage]; }
int64_t checksOf(const Sample& s) { return checks(s.counts); }
int64_t reachedOf(const Sample& s) { return s.reached; }

void printTimelineHeader() {
  std::printf("%6s %7s %7s %7s %7s %8s %8s %6s %6s %7s %7s %7s %6s %7s %8s\n", "t[s]", "sites", "HEAD", "GET /", "/about",
              "feed200", "feed304", "robots", "other", "xacts", "svc%cpu", "rssMiB", "mach%", "threads", "inflight");
}

void printWindow(const Sample& from, const Sample& to) {
  Counts d = minus(to.counts, from.counts);
  double span = to.at - from.at;
  double machine = to.machine.total > from.machine.total
                       ? 100.0 * double(to.machine.busy - from.machine.busy) / double(to.machine.total - from.machine.total)
                       : 0;
  std::printf("%6.0f %7lld %7lld %7lld %7lld %8lld %8lld %6lld %6lld %7lld %7.1f %7.1f %6.1f %7d %8lld\n", to.at,
              (long long)(to.reached - from.reached), (long long)d[Head],
              (long long)d[StartPage], (long long)d[InnerPage], (long long)d[Feed200], (long long)d[Feed304],
              (long long)d[Liveness], (long long)d[Other], (long long)(to.transactions - from.transactions),
              100 * (to.service.cpuSeconds - from.service.cpuSeconds) / span, double(to.service.rssKiB) / 1024, machine,
              to.service.threads, (long long)to.inFlight);
  std::fflush(stdout);
}

// Lines of the service's log: progress lines counted, errors shown (the first few).
void summariseLog(const fs::path& log) {
  std::ifstream in(log);
  long checkLines = 0, crawlLines = 0, imports = 0, others = 0, errors = 0;
  long long handedOut = 0;
  std::vector<std::string> shown;
  for (std::string line; std::getline(in, line);) {
    if (size_t at = line.find(" check: "); at != std::string::npos && line.find(" feeds to check") != std::string::npos) {
      ++checkLines;
      // "check: 812 in flight, 100 feeds to check" or "check: 100 feeds to check"
      std::size_t count = line.find(", ", at);
      count = count == std::string::npos || count > line.find(" feeds to check") ? at + 8 : count + 2;
      handedOut += std::atoll(line.c_str() + count);
    } else if (line.find(" crawl: ") != std::string::npos && line.ends_with(" deep")) {
      ++crawlLines;
    } else if (line.starts_with("Import batch ")) {
      ++imports;
    } else if (line.find("rror") != std::string::npos && !line.starts_with("TLD sync")) {
      // The TLD sync fails by design here: its list address is a closed port.
      ++errors;
      if (shown.size() < 12) shown.push_back(line);
    } else {
      ++others;
    }
  }
  std::printf("service log: %ld import batches, %ld crawl lines, %ld check lines handing out %lld feeds, "
              "%ld other lines, %ld errors%s\n",
              imports, crawlLines, checkLines, handedOut, others, errors, errors ? ":" : "");
  for (const auto& line : shown) std::printf("  | %s\n", line.c_str());
}

void summariseDatabase(Pg& pg) {
  if (auto d = pg.row("SELECT count(*) FILTER (WHERE crawled_at = '0001-01-01 00:00:00' AND last_error IS NULL), "
                      "count(*) FILTER (WHERE crawled_at = '0001-01-01 00:00:01' AND last_error IS NULL), "
                      "count(*) FILTER (WHERE crawled_at > '2000-01-01' AND last_error IS NULL), "
                      "count(*) FILTER (WHERE last_error IS NOT NULL), count(*) FROM domains");
      d && d->size() == 5) {
    std::printf("domains: %s unchecked, %s live (deep crawl due), %s crawled, %s with an error, %s in all\n",
                (*d)[0].c_str(), (*d)[1].c_str(), (*d)[2].c_str(), (*d)[3].c_str(), (*d)[4].c_str());
  }
  if (auto f = pg.row("SELECT count(*), count(last_crawled_at), count(*) FILTER (WHERE status <> 'pass'), "
                      "count(*) FILTER (WHERE next_crawl_at <= NOW() AND status = 'pass'), "
                      "coalesce(max(no_update), 0) FROM feeds");
      f && f->size() == 5) {
    std::printf("feeds: %s stored, %s checked at least once, %s not 'pass', %s due now, highest no_update %s\n",
                (*f)[0].c_str(), (*f)[1].c_str(), (*f)[2].c_str(), (*f)[3].c_str(), (*f)[4].c_str());
  }
  if (auto items = pg.number("SELECT count(*) FROM items")) std::printf("items: %lld\n", (long long)*items);
  if (auto errors = pg.row("SELECT coalesce(string_agg(n || ' x ' || e, '\n  | '), '') FROM (SELECT "
                           "left(regexp_replace(last_error, '(site|feeds)[0-9]+', '\\1N', 'g'), 120) e, count(*) n "
                           "FROM domains WHERE last_error IS NOT NULL GROUP BY 1 ORDER BY 2 DESC LIMIT 5) t");
      errors && !errors->empty() && !errors->front().empty()) {
    std::printf("most common domain errors:\n  | %s\n", errors->front().c_str());
  }
}

struct Database {
  std::string url;   // what the service gets
  std::string name;  // of the database made on the temporary cluster; empty for DATABASE_URL
};

std::optional<Database> prepareDatabase(TempCluster& cluster) {
  if (const char* given = std::getenv("DATABASE_URL"); given && *given) {
    Pg pg(given);
    if (!pg.ok()) return std::nullopt;
    // Rows from an earlier run would change what the loops have to do.
    auto used = pg.number("SELECT (to_regclass('domains') IS NOT NULL AND EXISTS (SELECT 1 FROM domains))::int + "
                          "(to_regclass('feeds') IS NOT NULL AND EXISTS (SELECT 1 FROM feeds))::int");
    if (!used || *used != 0) {
      std::fprintf(stderr, "DATABASE_URL must name an empty database prepared with scripts/bootstrap-db.sh\n");
      return std::nullopt;
    }
    return Database{given, ""};
  }
  std::string admin = cluster.start();
  if (admin.empty()) return std::nullopt;
  Database db{"", "bench_pipeline"};
  Pg pg(admin);
  if (!pg.ok() || !pg.row("CREATE DATABASE " + db.name + " TEMPLATE sorvane_template")) return std::nullopt;
  db.url = withDatabase(admin, db.name);
  return db;
}

// The sites as live domains due for a host crawl, written once the service has made its tables.
bool preloadDomains(Pg& pg, int hosts, pid_t service) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (pg.number("SELECT (to_regclass('domains') IS NOT NULL)::int").value_or(0) == 0) {
    if (Clock::now() > deadline || exited(service)) {
      std::fprintf(stderr, "the service made no domains table within 60 s\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pg
      .row("INSERT INTO domains (host, status, tld, crawled_at) SELECT 'site' || i, 'pass', 'com', "
           "'0001-01-01 00:00:01' FROM generate_series(0, " +
           std::to_string(hosts - 1) + ") i ON CONFLICT DO NOTHING")
      .has_value();
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The whole run in `dir`; 0 when the service ran its time and stopped cleanly.
int run(const Options& options, const fs::path& dir) {
  const fs::path work = dir / "work";
  fs::create_directories(work);
  if (!writeVertices(work / "vertices.txt.gz", options.preload ? 0 : options.hosts)) {
    std::fprintf(stderr, "cannot write %s\n", (work / "vertices.txt.gz").c_str());
    return 1;
  }
  // Node 0 works in `work`, the others beside it with the same list.
  std::vector<fs::path> works = {work};
  for (int n = 1; n < options.nodes; ++n) {
    works.push_back(dir / ("work" + std::to_string(n)));
    fs::create_directories(works.back());
    fs::copy_file(work / "vertices.txt.gz", works.back() / "vertices.txt.gz");
  }

  TempCluster cluster(dir / "pg");
  auto database = prepareDatabase(cluster);
  if (!database) return 1;

  SyntheticWeb web(options.hosts, options.feedHosts, options.hostile, options.latencyMs, options.silentPercent);
  auto [https, http] = web.servers(options.resolver);
  std::unique_ptr<support::DnsServer> dns;
  if (options.resolver) {
    dns = std::make_unique<support::DnsServer>("127.0.0.1", 53, [&web](std::string_view name) { return web.addressOf(name); },
                                               std::chrono::milliseconds(options.dnsDelayMs));
  }

  Pg stats(database->url);
  if (!stats.ok()) return 1;
  const std::string xactSql =
      "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()";
  // The bench's own statements on this connection are counted there too and taken off.
  auto transactions = [&] { return stats.number(xactSql).value_or(0) - (stats.statements() - 1); };

  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "DATABASE_URL=" + database->url,
      "TLD_LIST_URL=http://127.0.0.1:1/tlds.txt",
      "HTTP_CA_FILE=" + support::TestCa::Shared().certFile().string(),
      // The sites' servers are on loopback addresses, which only this lets the service reach.
      "HTTP_ALLOW_ADDRESSES=127.0.0.0/8",
  };
  if (!options.resolver) env.push_back("HTTP_CONNECT_TO=" + https->connectTo() + "," + http->connectTo());
  for (const char* name : {"TZ", "CRAWL_CONCURRENCY", "CHECK_CONCURRENCY", "IMPORT_LEAD_DOMAINS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }

  std::printf("pipeline: %d hosts, %d feeds, %d s, %d node%s, service %s\n", options.hosts, 2 * options.hosts,
              options.seconds, options.nodes, options.nodes == 1 ? "" : "s", options.service.c_str());
  std::printf("replies held back %d ms, %d%% of the sites silent, domains %s, names %s\n", options.latencyMs,
              options.silentPercent, options.preload ? "preloaded" : "from the domain list",
              options.resolver ? "looked up, an address per site" : "led to the servers by HTTP_CONNECT_TO");
  std::printf("working directory %s, database %s\n", work.c_str(),
              database->name.empty() ? "from DATABASE_URL" : (database->name + " on a temporary cluster").c_str());

  DatabaseMeter databaseMeter;
  auto sample = [&](const std::vector<pid_t>& pids, Clock::time_point start) {
    Sample s;
    s.at = secondsSince(start);
    s.counts = web.total();
    s.reached = web.reached();
    s.inFlight = https->requestsBeingAnswered() + http->requestsBeingAnswered();
    for (pid_t pid : pids) {
      ProcStat one = readProc(std::to_string(pid));
      s.service.cpuSeconds += one.cpuSeconds;
      s.service.rssKiB += one.rssKiB;
      s.service.hwmKiB += one.hwmKiB;
      s.service.threads += one.threads;
    }
    s.benchCpu = readProc("self").cpuSeconds;
    s.machine = readMachineCpu();
    s.transactions = transactions();
    s.database = databaseMeter.read(stats);
    return s;
  };

  std::vector<Sample> samples;
  const int64_t transactionsBefore = transactions();
  const Clock::time_point start = Clock::now();
  std::vector<pid_t> pids;
  for (int n = 0; n < options.nodes; ++n) {
    std::vector<std::string> nodeEnv = env;
    if (n > 0) nodeEnv.push_back("NODE_ROLES=crawl,check,publish,maintenance");
    pids.push_back(startService(options.service, works[size_t(n)], nodeEnv));
    if (pids.back() < 0) {
      std::fprintf(stderr, "cannot start %s\n", options.service.c_str());
      for (pid_t started : pids)
        if (started > 0) stopService(started);
      return 1;
    }
  }
  samples.push_back(sample(pids, start));
  samples.front().transactions = transactionsBefore;
  if (options.preload && !preloadDomains(stats, options.hosts, pids.front())) {
    for (pid_t started : pids) stopService(started);
    return 1;
  }
  printTimelineHeader();
  bool died = false;
  for (int window = 1; window * kSampleSeconds <= options.seconds; ++window) {
    std::this_thread::sleep_until(start + std::chrono::seconds(window * kSampleSeconds));
    if (std::ranges::any_of(pids, exited)) {
      died = true;
      break;
    }
    samples.push_back(sample(pids, start));
    printWindow(samples[samples.size() - 2], samples.back());
  }
  if (died) {
    std::fprintf(stderr, "the service ended early; its log: %s\n", (work / "service.log").c_str());
    return 1;
  }

  const Sample& last = samples.back();
  int status = 0;
  for (pid_t pid : pids)
    if (int stopped = stopService(pid); stopped != 0) status = stopped;
  // The server's backends report their last counts when their connections close.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t transactionsTotal = transactions() - transactionsBefore;
  http.reset();
  https.reset();
  dns.reset();

  const Counts total = last.counts;
  const Counts plain = web.plainHttp();
  const double minutes = last.at / 60;
  std::printf("\nrequests served in %.0f s:", last.at);
  for (int k = 0; k < kKinds; ++k) std::printf(" %s %lld%s", kKindNames[k], (long long)total[k], k + 1 < kKinds ? "," : "\n");
  std::printf("over plain HTTP (fall-backs):");
  for (int k = 0; k < kKinds; ++k) std::printf(" %lld", (long long)plain[k]);
  std::printf("\n\nper minute          run average   best 60 s\n");
  std::printf("sites reached      %11.0f %11.0f\n", double(last.reached) / minutes, bestMinute(samples, reachedOf));
  std::printf("liveness checks    %11.0f %11.0f\n", double(total[Liveness]) / minutes, bestMinute(samples, livenessOf));
  std::printf("host crawls        %11.0f %11.0f\n", double(total[StartPage]) / minutes, bestMinute(samples, crawlsOf));
  std::printf("feed checks        %11.0f %11.0f\n", double(checks(total)) / minutes, bestMinute(samples, checksOf));
  if (options.latencyMs > 0) std::printf("most requests in flight at one host: %d\n", web.mostInFlightAtOneHost());

  const double cpu = last.service.cpuSeconds;
  std::printf("\nservice CPU: %.1f s in %.0f s (%.1f%% of one core); %.2f s per 1,000 checks of any kind "
              "(liveness + crawls + feed checks = %lld)\n",
              cpu, last.at, 100 * cpu / last.at, 1000 * cpu / double(std::max<int64_t>(1, allChecks(total))),
              (long long)allChecks(total));
  std::printf("database: %lld transactions (pg_stat_database xact_commit + xact_rollback), %.2f per check of any kind\n",
              (long long)transactionsTotal, double(transactionsTotal) / double(std::max<int64_t>(1, allChecks(total))));

  int mostConnections = 0;
  for (const Sample& s : samples) mostConnections = std::max(mostConnections, s.database.connections);
  const double databaseCpu = last.database.cpuSeconds - samples.front().database.cpuSeconds;
  std::printf("database server: %.1f CPU s (%.1f%% of one core), %.2f s per 1,000 checks of any kind; "
              "connections of the services at most %d at a sample (%.1f per node)\n",
              databaseCpu, 100 * databaseCpu / last.at,
              1000 * databaseCpu / double(std::max<int64_t>(1, allChecks(total))), mostConnections,
              double(mostConnections) / options.nodes);

  // Windows with feed checks only (after a window that had none of the crawl loop's work either,
  // so that late-reported transactions of the crawl do not count here).
  double quietCpu = 0, quietDatabaseCpu = 0;
  int64_t quietChecks = 0, quietTransactions = 0;
  for (size_t i = 2; i < samples.size(); ++i) {
    Counts before = minus(samples[i - 1].counts, samples[i - 2].counts);
    Counts now = minus(samples[i].counts, samples[i - 1].counts);
    if (before[Liveness] + before[StartPage] + now[Liveness] + now[StartPage] != 0) continue;
    quietCpu += samples[i].service.cpuSeconds - samples[i - 1].service.cpuSeconds;
    quietChecks += checks(now);
    quietTransactions += samples[i].transactions - samples[i - 1].transactions;
    quietDatabaseCpu += samples[i].database.cpuSeconds - samples[i - 1].database.cpuSeconds;
  }
  if (quietChecks > 0) {
    std::printf("windows with feed checks only: %lld checks, %.2f CPU s per 1,000, %.2f transactions per check, "
                "%.2f database CPU s per 1,000\n",
                (long long)quietChecks, 1000 * quietCpu / double(quietChecks),
                double(quietTransactions) / double(quietChecks), 1000 * quietDatabaseCpu / double(quietChecks));
  }
  int mostThreads = 0;
  for (const Sample& s : samples) mostThreads = std::max(mostThreads, s.service.threads);
  int64_t mostInFlight = 0;
  for (const Sample& s : samples) mostInFlight = std::max(mostInFlight, s.inFlight);
  std::printf("peak memory of the service (VmHWM): %.1f MiB, %d threads at the end, at most %d at a sample; "
              "requests in flight at the servers at most %lld at a sample\n",
              double(last.service.hwmKiB) / 1024, last.service.threads, mostThreads, (long long)mostInFlight);
  std::printf("machine: %.1f%% of all %ld cores busy over the run (bench servers: %.1f CPU s)\n",
              100.0 * double(last.machine.busy - samples.front().machine.busy) /
                  double(std::max<int64_t>(1, last.machine.total - samples.front().machine.total)),
              sysconf(_SC_NPROCESSORS_ONLN), last.benchCpu - samples.front().benchCpu);
  std::printf("service exit status after SIGTERM: %d\n\n", status);
  summariseDatabase(stats);
  summariseLog(work / "service.log");

  return status == 0 ? 0 : 1;
}

}  // namespace

// Network and mount namespaces of this process, with the loopback up and a resolv.conf that
// names 127.0.0.1; before any thread starts.
bool enterOwnNetwork(const fs::path& dir) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "--resolver needs root: unshare: %s\n", std::strerror(errno));
    return false;
  }
  // Mounts made here stay in this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  const bool up = ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &lo) == 0);
  ::close(s);
  const fs::path conf = dir / "resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions attempts:5\n";
  if (!up || mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    std::fprintf(stderr, "--resolver: cannot bring up the loopback or mount resolv.conf: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) return 2;
  if (!fs::exists(options->service)) {
    std::fprintf(stderr, "no service binary at %s (build the sorvane target or pass --service=PATH)\n",
                 options->service.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = support::MakeTempDir("sorvane-bench-pipeline");
  int status = options->resolver && !enterOwnNetwork(dir) ? 1 : run(*options, dir);
  // A failed run leaves its working directory and logs for inspection.
  if (status == 0) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  } else {
    std::fprintf(stderr, "left %s for inspection\n", dir.c_str());
  }
  return status;
}
