#include "storage/open.h"

#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/file.h"
#include "common/settings.h"
#include "common/text.h"
#include "storage/advisory_locks.h"
#include "storage/schema.h"

namespace storage {

namespace {

constexpr const char* kDefaultHost = "postgres";

// Query-component escaping of the password. A space is written as %20 rather than "+",
// because connection URLs decode "+" in the user-info part as a literal plus sign.
std::string escapePassword(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string envOr(const char* name, const char* fallback) {
  std::string value = common::Env(name);
  return value.empty() ? fallback : value;
}

common::Result<std::string> readPasswordFile(const std::string& path) {
  auto read = common::ReadSecretsFile(path);
  if (!read) return std::unexpected(read.error());
  const std::string& text = *read;
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return std::string();
  size_t e = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(b, e - b + 1);
}

// Pool options in a URL query (pool_max_conns and friends) are the pool's, not libpq's:
// the pool settings are fixed, so they are dropped before libpq sees the string.
std::string withoutPoolOptions(const std::string& url) {
  size_t q = url.find('?');
  if (q == std::string::npos) return url;
  std::string out = url.substr(0, q);
  std::string query = url.substr(q + 1);
  char sep = '?';
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(start, amp - start);
    if (!part.empty() && part.rfind("pool_", 0) != 0) {
      out += sep;
      out += part;
      sep = '&';
    }
    start = amp + 1;
  }
  return out;
}

void startupAnalyze(DB& db) {
  int64_t domains = 0, feeds = 0;
  common::logIfFailed(db.QueryRow("SELECT COUNT(*) FROM domains").Scan(&domains), "  Warning: counting domains failed");
  common::logIfFailed(db.QueryRow("SELECT COUNT(*) FROM feeds").Scan(&feeds), "  Warning: counting feeds failed");
  std::printf("  Existing data: %lld domains, %lld feeds\n", (long long)domains, (long long)feeds);
  std::printf("  Running ANALYZE...\n");
  if (auto r = db.Exec("ANALYZE"); !r) {
    std::printf("  Warning: ANALYZE failed: %s\n", common::EscapeControls(r.error().message).c_str());
  } else {
    std::printf("  ANALYZE complete\n");
  }
}

// Gives an index's expression its statistics target, once.
void setStatistics(Conn& conn, const IndexMigration& m) {
  auto rows = conn.Query("SELECT attstattarget FROM pg_attribute WHERE attrelid = to_regclass($1) AND attnum = 1",
                         m.name);
  int target = 0;
  if (rows && rows->size() > 0 && (*rows)[0].Scan(&target) && target == m.statistics) return;
  common::logIfFailed(conn.Exec(std::string("ALTER INDEX ") + m.name + " ALTER COLUMN 1 SET STATISTICS " +
                                std::to_string(m.statistics)),
                      std::string("  Warning: statistics target of ") + m.name + " not set");
}

// Builds the missing indexes of kIndexMigrations without blocking the tables' writers. An
// index left invalid by an interrupted build is dropped and built again. Failures are printed;
// the service runs on without the index.
void createMissingIndexes(Conn& conn) {
  for (int i = 0; i < kIndexMigrationCount; ++i) {
    const IndexMigration& m = kIndexMigrations[i];
    auto rows = conn.Query("SELECT indisvalid FROM pg_index WHERE indexrelid = to_regclass($1)", m.name);
    if (!rows) {
      std::printf("  Warning: index %s not checked: %s\n", m.name,
                  common::EscapeControls(rows.error().message).c_str());
      continue;
    }
    const bool exists = rows->size() > 0;
    bool valid = false;
    if (!exists || !(*rows)[0].Scan(&valid) || !valid) {
      std::printf("  Creating index %s without blocking writes...\n", m.name);
      if (exists)
        common::logIfFailed(conn.Exec(std::string("DROP INDEX CONCURRENTLY IF EXISTS ") + m.name),
                            std::string("  Warning: invalid index ") + m.name + " not dropped");
      if (auto r = conn.Exec(std::string("CREATE INDEX CONCURRENTLY IF NOT EXISTS ") + m.name + " ON " + m.definition);
          !r) {
        std::printf("  Warning: index %s not created: %s\n", m.name, common::EscapeControls(r.error().message).c_str());
        continue;
      }
    }
    if (m.statistics) setStatistics(conn, m);
  }
}

// The schema, the migrations and the index builds, on one connection under one lock, so that
// nodes starting at once on one database apply them one after the other. One lock for all
// three: a schema statement of one start waiting on another start's concurrent index build,
// which itself waits for that statement's transaction, is a deadlock. For the same reason the
// lock is polled, not waited for: a concurrent build also waits for every older snapshot,
// including that of a statement blocked on the lock its own session holds.
common::Result<void> applySchema(DB& db) {
  auto conn = db.Acquire();
  if (!conn) return std::unexpected(conn.error());
  const std::string lockKey = std::to_string(kLockSpace) + ", 0";
  for (bool waiting = false;; waiting = true) {
    bool locked = false;
    if (auto r = conn->QueryRow("SELECT pg_try_advisory_lock(" + lockKey + ")").Scan(&locked); !r)
      return std::unexpected(r.error());
    if (locked) break;
    if (!waiting) std::printf("  Waiting for another node's schema changes...\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The schema's statements lock the tables they check, one after the other, while other
  // nodes' loops may already write to them: the deadlock that can make is cleared by the
  // server cancelling one side, and the schema is then applied again.
  auto created = conn->Exec(kSchema);
  for (int retry = 0; !created && created.error().code == "40P01" && retry < 5; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    created = conn->Exec(kSchema);
  }
  if (created) {
    // A failed migration leaves the service running on what the schema already has.
    for (int i = 0; i < kMigrationCount; ++i) {
      if (auto r = conn->Exec(kMigrations[i]); !r)
        std::printf("  Warning: migration %d failed: %s\n", i + 1, common::EscapeControls(r.error().message).c_str());
    }
    createMissingIndexes(*conn);
  }
  common::logIfFailed(conn->Exec("SELECT pg_advisory_unlock(" + lockKey + ")"), "  Warning: schema lock not released");
  if (!created) return std::unexpected(created.error());
  return {};
}

}  // namespace

common::Result<std::string> ResolveConnectionString(const std::string& connString) {
  if (!connString.empty()) return connString;
  if (std::string url = common::Env("DATABASE_URL"); !url.empty()) return url;
  std::string password = common::Env("DB_PASSWORD");
  if (password.empty()) {
    if (std::string file = common::Env("DB_PASSWORD_FILE"); !file.empty()) {
      auto read = readPasswordFile(file);
      if (!read) return std::unexpected(common::wrap("failed to read password file", read.error()));
      password = *read;
    }
  }
  return fmt::format("postgres://{}:{}@{}:{}/{}?sslmode=disable", envOr("DB_USER", "news_sorvane"),
                     escapePassword(password), envOr("DB_HOST", kDefaultHost), envOr("DB_PORT", "5432"),
                     envOr("DB_NAME", "news_sorvane"));
}

common::Result<std::shared_ptr<DB>> OpenDatabase(const std::string& connString) {
  std::printf("Connecting to database...\n");
  auto resolved = ResolveConnectionString(connString);
  if (!resolved) return std::unexpected(resolved.error());

  PoolConfig config;
  config.conninfo = withoutPoolOptions(*resolved);
  char* parseError = nullptr;
  PQconninfoOption* options = PQconninfoParse(config.conninfo.c_str(), &parseError);
  if (options == nullptr) {
    std::string message = parseError ? parseError : "out of memory";
    if (parseError) PQfreemem(parseError);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return common::fail("failed to parse connection string: " + message);
  }
  PQconninfoFree(options);

  auto db = std::make_shared<DB>(std::make_unique<Pool>(config));
  if (auto r = db->Ping(); !r) {
    db->Close();
    return std::unexpected(common::wrap("failed to ping database", r.error()));
  }
  std::printf("  Connected to PostgreSQL\n");

  if (auto r = applySchema(*db); !r) {
    db->Close();
    return std::unexpected(common::wrap("failed to create schema", r.error()));
  }
  std::printf("  Schema OK\n");

  db->RunInBackground(startupAnalyze);
  return db;
}

}  // namespace storage
