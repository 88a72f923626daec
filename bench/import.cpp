// Domain list import throughput.
//
// Generates a gzip vertices file (1,000,000 lines unless a count is given), imports it in the
// service's batches, with a lead as long as the list so that it never waits for a crawl, into
// the database named by DATABASE_URL and prints lines per second
// and the peak resident memory; then, without the database, the cost per line of reading and
// splitting the file and of splitting alone.
//
// The rows it adds (hosts containing "sorvanebench") are removed before and after the run, so
// it can be pointed at a database that holds other domains. A throwaway database on the
// tests' cluster scripts:
//   tests/support/pg-cluster.sh start /tmp/bench-pg
//   psql "$(cat /tmp/bench-pg/url)" -c "CREATE DATABASE bench TEMPLATE sorvane_template"
//   DATABASE_URL="$(sed 's|/postgres?|/bench?|' /tmp/bench-pg/url)" build/bench/bench_import [lines]
//   tests/support/pg-cluster.sh stop /tmp/bench-pg
// Build without sanitizers for meaningful figures.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "node/crawler.h"
#include "domains/import.h"
#include "domains/vertices.h"
#include "storage/open.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Lines in the host graph's shape: vertex id, reversed host; a mix of TLDs, subdomains and
// names the junk rule skips.
std::string vertexLine(long i) {
  static const char* const tlds[] = {"com", "org", "net", "de", "uk", "io", "fr", "nl", "jp", "info"};
  std::string line = std::to_string(i) + '\t' + tlds[i % 10] + ".sorvanebench";
  line += i % 7 == 0 ? "-" : "";
  line += std::to_string(i);
  if (i % 3 == 0) line += ".www";
  if (i % 11 == 0) line += ".blog";
  if (i % 13 == 0) line = std::to_string(i) + "\t" + tlds[i % 10] + "." + std::to_string(i) + "sorvanebench";
  return line + '\n';
}

void writeList(const std::string& path, long lines) {
  gzFile gz = gzopen(path.c_str(), "wb1");
  for (long i = 0; i < lines; ++i) {
    std::string line = vertexLine(i);
    gzwrite(gz, line.data(), unsigned(line.size()));
  }
  gzclose(gz);
}

void removeBenchRows(storage::DB& db) {
  if (auto r = db.Exec("DELETE FROM domains WHERE host LIKE '%sorvanebench%'"); !r)
    std::fprintf(stderr, "cleanup failed: %s\n", r.error().message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const char* url = std::getenv("DATABASE_URL");
  if (!url || !*url) {
    std::fprintf(stderr, "set DATABASE_URL to a database prepared for the service\n");
    return 2;
  }
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sorvane-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "vertices.txt.gz").string();
  writeList(path, lines);

  auto db = storage::OpenDatabase(url);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    return 1;
  }
  removeBenchRows(**db);
  core::Crawler c(*db);

  // The import prints a line per batch; those go to a file so the figures stay readable.
  std::fflush(stdout);
  int console = dup(STDOUT_FILENO);
  std::string importLog = (dir / "import.log").string();
  if (!std::freopen(importLog.c_str(), "w", stdout)) return 1;
  auto start = Clock::now();
  domains::importDomains(c, path, {.leadDomains = lines}, {});
  double importSeconds = secondsSince(start);
  std::fflush(stdout);
  dup2(console, STDOUT_FILENO);
  close(console);
  long importPeak = peakKiB();

  std::printf("import: %ld lines, %d domains counted, %.2f s, %.0f lines/s, peak RSS %.1f MiB\n", lines,
              c.domainsImported.load(), importSeconds, double(lines) / importSeconds, double(importPeak) / 1024);
  removeBenchRows(**db);

  // Reading (with decompression) and splitting, as the import does it, without storing.
  {
    int fd = open(path.c_str(), O_RDONLY);
    gzFile gz = gzdopen(fd, "rb");
    gzbuffer(gz, 256 << 10);
    domains::LineReader reader(fd, gz);
    domains::ImportEntry entry;
    std::string_view line;
    long read = 0, hosts = 0;
    auto t = Clock::now();
    while (reader.next(line)) {
      ++read;
      hosts += domains::parseVertexLine(line, entry);
    }
    std::printf("read+split (gzip): %ld lines, %ld hosts, %.0f ns/line\n", read, hosts, secondsSince(t) * 1e9 / read);
  }

  // Splitting alone, over lines held in memory.
  {
    std::string text;
    for (long i = 0; i < lines; ++i) text += vertexLine(i);
    std::vector<std::string_view> held;
    held.reserve(size_t(lines));
    for (size_t at = 0; at < text.size();) {
      size_t lf = text.find('\n', at);
      held.emplace_back(text.data() + at, lf - at);
      at = lf + 1;
    }
    domains::ImportEntry entry;
    size_t bytes = 0;
    auto t = Clock::now();
    for (std::string_view line : held)
      if (domains::parseVertexLine(line, entry)) bytes += entry.host.size() + entry.tld.size();
    std::printf("split only: %.0f ns/line (%zu bytes of hosts)\n", secondsSince(t) * 1e9 / double(held.size()), bytes);
  }

  std::filesystem::remove_all(dir);
  return 0;
}
