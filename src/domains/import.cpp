#include "domains/import.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "common/text.h"
#include "core/crawler.h"
#include "domains/util.h"
#include "domains/vertices.h"
#include "storage/db.h"

namespace domains {

namespace {

constexpr size_t kBatchSize = 100;
constexpr std::string_view kInsertUnlessKnown =
    "INSERT INTO domains (host, status, tld) VALUES ($1, $2, $3) ON CONFLICT (host, tld) DO NOTHING";

using BatchRows = std::vector<std::vector<storage::Param>>;

BatchRows rowsOf(const std::vector<ImportEntry>& batch) {
  BatchRows rows;
  rows.reserve(batch.size());
  for (const ImportEntry& e : batch)
    rows.push_back({stripTLD(e.host), std::string(shouldAutoSkipDomain(e.host) ? "skip" : "pass"), e.tld});
  return rows;
}

// Takes the connection by value so that it goes back to the pool as soon as the copy ends.
common::Result<int64_t> copyRows(storage::Conn conn, const BatchRows& rows) {
  static const std::vector<std::string> columns{"host", "status", "tld"};
  return conn.CopyFrom("domains", columns, rows);
}

// One known host or one TLD outside tld_enum fails a whole copy; then every row is tried
// on its own and the batch counts in full, stored or not.
int64_t insertOneByOne(core::Crawler& c, const BatchRows& rows) {
  for (const auto& row : rows) (void)c.db->Exec(kInsertUnlessKnown, row[0], row[1], row[2]);
  return int64_t(rows.size());
}

// Opens the list, through zlib when it starts with the gzip magic bytes; prints why not.
std::unique_ptr<LineReader> openList(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Failed to open vertices file: open %s: %s\n", fileName.c_str(), common::OsErrorText(errno).c_str());
    return nullptr;
  }
  unsigned char magic[2];
  ssize_t peeked;
  do peeked = ::pread(fd, magic, sizeof magic, 0);
  while (peeked < 0 && errno == EINTR);
  if (peeked < 0) {
    std::printf("Failed to peek at file: read %s: %s\n", fileName.c_str(), common::OsErrorText(errno).c_str());
    ::close(fd);
    return nullptr;
  }
  gzFile gz = nullptr;
  if (peeked == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    gz = gzdopen(fd, "rb");
    if (!gz) {
      std::printf("Failed to create gzip reader: out of memory\n");
      ::close(fd);
      return nullptr;
    }
    gzbuffer(gz, 256 << 10);
  }
  auto reader = std::make_unique<LineReader>(fd, gz);
  if (gz && !reader->prime()) {
    std::printf("Failed to create gzip reader: %s\n", reader->error().c_str());
    return nullptr;
  }
  return reader;
}

}  // namespace

void importDomains(core::Crawler& c, const std::string& fileName, std::chrono::milliseconds pause) {
  std::unique_ptr<LineReader> reader = openList(fileName);
  if (!reader) return;

  int batches = 0;
  int64_t total = 0;
  std::vector<ImportEntry> batch;
  batch.reserve(kBatchSize);
  ImportEntry entry;
  std::string_view line;
  for (;;) {
    batch.clear();
    while (batch.size() < kBatchSize && reader->next(line))
      if (parseVertexLine(line, entry)) batch.push_back(std::move(entry));
    if (batch.empty()) break;

    auto conn = c.db->Acquire();
    if (!conn) {
      std::printf("Failed to acquire connection: %s\n", conn.error().message.c_str());
      break;
    }
    BatchRows rows = rowsOf(batch);
    auto copied = copyRows(std::move(*conn), rows);
    int64_t count = copied ? *copied : insertOneByOne(c, rows);

    c.domainsImported.fetch_add(int32_t(count));
    total += count;
    ++batches;
    std::printf("Import batch %d: %lld domains (total: %lld)\n", batches, (long long)count, (long long)total);
    std::this_thread::sleep_for(pause);
  }

  if (!reader->error().empty()) std::printf("Error reading vertices file: %s\n", reader->error().c_str());
  std::printf("Background import complete: %lld domains imported\n", (long long)total);
}

void ImportTestDomains(core::Crawler& c, const std::vector<std::string>& hosts) {
  for (const std::string& raw : hosts) {
    std::string host = normalizeHost(raw);
    if (auto r = c.db->Exec(kInsertUnlessKnown, stripTLD(host), "pass", getTLD(host)); !r) {
      std::printf("Error adding test domain %s: %s\n", host.c_str(), r.error().message.c_str());
    } else {
      std::printf("Added test domain: %s\n", host.c_str());
    }
  }
}

}  // namespace domains
