/*
 * Builds the crawler from the settings and an open database, and shuts it down. NewCrawler opens
 * the database first, so a Crawler exists only when that succeeded.
 */
#include "node/crawler.h"

#include <cstdio>

#include "common/settings.h"
#include "storage/open.h"

namespace core {

// clicks is given the member db, not the parameter it was moved from; this relies on db being
// declared before clicks.
Crawler::Crawler(std::shared_ptr<storage::DB> database)
    : FeedRetryMin(common::Settings::Get().feedRetryMinSeconds),
      FeedRetryMax(common::Settings::Get().feedRetryMaxSeconds),
      FeedDeadAfter(std::chrono::days(common::Settings::Get().feedDeadAfterDays)),
      FeedNotModifiedMax(common::Settings::Get().feedNotModifiedMaxSeconds),
      MaxItemsPerFeed(common::Settings::Get().maxItemsPerFeed),
      client(common::http::ClientOptions::WithTimeout(std::chrono::seconds(10))),
      startTime(common::Time::Now()),
      db(std::move(database)),
      clicks(db, 100000) {
  fetcher.Start();  // runs as long as the crawler
}

common::Result<void> Crawler::Close() {
  // Goes first, because the clicks still queued are written through db.
  clicks.Close();
  std::printf("Closing database...\n");
  db->Close();
  return {};
}

common::Result<std::unique_ptr<Crawler>> NewCrawler(const std::string& connString) {
  auto db = storage::OpenDatabase(connString);
  if (!db) return std::unexpected(common::wrap("failed to open database", db.error()));
  return std::make_unique<Crawler>(std::move(*db));
}

}  // namespace core
