/*
 * Ties a crawler's life to its database: NewCrawler opens the database before building anything,
 * so a failed open yields a wrapped error and no Crawler, and Close shuts that same database.
 */
#include "core/crawler.h"

#include <cstdio>

#include "storage/open.h"

namespace core {

namespace {
common::http::ClientOptions crawlerClientOptions() {
  common::http::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  return options;
}
}  // namespace

Crawler::Crawler(std::shared_ptr<storage::DB> database)
    : client(crawlerClientOptions()),
      startTime(common::Time::Now()),
      db(std::move(database)) {}

common::Result<void> Crawler::Close() {
  std::printf("Closing database...\n");
  db->Close();
  return {};
}

common::Result<std::unique_ptr<Crawler>> NewCrawler(const std::string& connString) {
  auto db = storage::OpenDatabase(connString);
  if (!db) return std::unexpected(common::wrap("failed to open database", db.error()));
  // Ownership of the opened database moves into the Crawler's shared_ptr.
  return std::make_unique<Crawler>(std::move(*db));
}

}  // namespace core
