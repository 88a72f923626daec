#include "domains/import.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/settings.h"
#include "common/tasks.h"
#include "common/text.h"
#include "node/crawler.h"
#include "domains/domain_store.h"
#include "domains/vertices.h"
#include "storage/db.h"
#include "urls/host.h"
#include "urls/url.h"

namespace domains {

namespace {

NewDomains rowsOf(const std::vector<ImportEntry>& batch) {
  NewDomains rows;
  for (auto* column : {&rows.hosts, &rows.statuses, &rows.tlds}) column->reserve(batch.size());
  for (const ImportEntry& e : batch) {
    rows.hosts.push_back(urls::stripTLD(e.host));
    rows.statuses.push_back(shouldAutoSkipDomain(e.host) ? "skip" : "pass");
    rows.tlds.push_back(e.tld);
  }
  return rows;
}

// When the batch's statement fails (text the database will not take, say), every row is
// tried on its own, so one bad line costs only itself.
void insertOneByOne(core::Crawler& c, const NewDomains& rows) {
  for (std::size_t i = 0; i < rows.hosts.size(); ++i) {
    auto inserted = insertDomainUnlessKnown(*c.db, rows.hosts[i], rows.statuses[i], rows.tlds[i]);
    // A row the table refuses (SQLSTATE classes 22 and 23: a TLD outside tld_enum) is the
    // list's own junk; any other failure is the database's and worth a line.
    const std::string_view code = inserted ? "" : std::string_view(inserted.error().code);
    if (!inserted && !code.starts_with("22") && !code.starts_with("23"))
      std::printf("Error adding domain %s: %s\n", common::EscapeControls(rows.hosts[i]).c_str(),
                  common::EscapeControls(inserted.error().message).c_str());
  }
}

enum class Stored { Yes, Stopped, NoConnection };

// Stores one batch once the lead has room, waiting `pace.recheck` between looks; the
// connection goes back to the pool before every wait.
Stored storeWhenLeadAllows(core::Crawler& c, const NewDomains& rows, const ImportPace& pace, std::stop_token stop) {
  for (;;) {
    {
      auto conn = c.db->Acquire();
      if (!conn) {
        std::printf("Failed to acquire connection: %s\n", common::EscapeControls(conn.error().message).c_str());
        return Stored::NoConnection;
      }
      auto lead = countUncheckedDomains(*conn, pace.leadDomains);
      if (!lead)
        std::printf("Error counting unchecked domains: %s\n", common::EscapeControls(lead.error().message).c_str());
      if (lead && *lead < pace.leadDomains) {
        // The statement takes the connection; the fall-back goes through the pool without it.
        if (!insertNewDomains(std::move(*conn), rows)) insertOneByOne(c, rows);
        return Stored::Yes;
      }
    }
    if (!common::SleepFor(stop, pace.recheck)) return Stored::Stopped;
  }
}

// Opens the list, through zlib when it starts with the gzip magic bytes; prints why not.
std::unique_ptr<LineReader> openList(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Failed to open vertices file: open %s: %s\n", fileName.c_str(), common::OsErrorText(errno).c_str());
    return nullptr;
  }
  // pread leaves the file position at the start, so whoever reads next still sees these two bytes.
  // A file shorter than that is taken as plain text.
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
    // gzdopen takes over the descriptor only when it succeeds, so here it still has to be closed.
    if (!gz) {
      std::printf("Failed to create gzip reader: out of memory\n");
      ::close(fd);
      return nullptr;
    }
    // zlib accepts a new buffer size only before the first read, so this must come ahead of
    // prime().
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

void importDomains(core::Crawler& c, const std::string& fileName, const ImportPace& pace, std::stop_token stop) {
  std::unique_ptr<LineReader> reader = openList(fileName);
  if (!reader) return;

  int batches = 0;
  int64_t total = 0;
  int64_t unreadable = 0;  // lines without a host field, named at the end so a wrong format shows
  std::vector<ImportEntry> batch;
  batch.reserve(pace.batch);
  ImportEntry entry;
  std::string_view line;
  for (;;) {
    batch.clear();
    while (batch.size() < pace.batch && reader->next(line))
      if (parseVertexLine(line, entry))
        batch.push_back(std::move(entry));
      else
        ++unreadable;
    if (batch.empty()) break;

    const Stored stored = storeWhenLeadAllows(c, rowsOf(batch), pace, stop);
    if (stored == Stored::NoConnection) break;
    if (stored == Stored::Stopped) {
      std::printf("Import stopped: %lld domains imported\n", (long long)total);
      return;
    }
    // The batch counts in full, whether its hosts were new or known already.
    const auto count = int64_t(batch.size());
    c.domainsImported.fetch_add(int32_t(count));
    total += count;
    ++batches;
    std::printf("Import batch %d: %lld domains (total: %lld)\n", batches, (long long)count, (long long)total);
    if (stop.stop_requested()) {
      std::printf("Import stopped: %lld domains imported\n", (long long)total);
      return;
    }
  }

  if (!reader->error().empty()) std::printf("Error reading vertices file: %s\n", reader->error().c_str());
  std::printf("Background import complete: %lld domains imported, %lld %s unreadable\n", (long long)total,
              (long long)unreadable, unreadable == 1 ? "line" : "lines");
}

void ImportTestDomains(core::Crawler& c, const std::vector<std::string>& hosts) {
  for (const std::string& raw : hosts) {
    std::string host = urls::normalizeHost(raw);
    if (auto r = insertDomainUnlessKnown(*c.db, urls::stripTLD(host), "pass", urls::getTLD(host)); !r) {
      std::printf("Error adding test domain %s: %s\n", host.c_str(), common::EscapeControls(r.error().message).c_str());
    } else {
      std::printf("Added test domain: %s\n", host.c_str());
    }
  }
}

// The service's own hosts are let through before any junk rule can catch them. Otherwise
// "1example.org" and "a-example.org" are skipped, while "ab-example.org" is kept.
bool shouldAutoSkipDomain(std::string_view host) {
  if (host.ends_with(common::Settings::Get().serviceDomain)) return false;
  if (host.find('.') == std::string_view::npos) return true;
  // The host has a dot by now, so it is not empty and its first character can be read.
  const char first = host[0];
  if (first >= '0' && first <= '9') return true;
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  return host.size() >= 2 && letter && host[1] == '-';
}

}  // namespace domains
