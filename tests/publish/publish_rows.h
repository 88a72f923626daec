/*
 * Inserts feed and item rows straight into the database, so that a test can set up any publishing
 * state without a crawl. Empty texts and zero publication dates become NULL, and a failed insert
 * is reported as a test failure with the database's message.
 */
#pragma once

// Feed and item rows for the publish tests, written the way the check loop leaves them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/time.h"
#include "storage/db.h"

namespace publish::rows {

// The defaults describe a feed that may publish, so a test names just what differs. Designated
// initializers must follow the order of these members.
struct FeedRow {
  std::string url{};
  std::string publishStatus = "pass";
  std::string status = "pass";
  std::string account{};  // publish_account, NULL when empty
  std::string title{};
  std::string description{};
  std::string siteURL{};
  std::string sourceHost{};
};

// ASSERT_TRUE leaves only this helper, so the calling test runs on after a failed insert. The next
// crawl is set a day ahead, which keeps the feed from being due.
inline void addFeed(storage::DB& db, const FeedRow& f) {
  auto done = db.Exec(
      "INSERT INTO feeds (url, type, discovered_at, title, description, site_url, source_host, status, "
      "publish_status, publish_account, next_crawl_at) VALUES ($1, 'rss', NOW(), $2, $3, $4, $5, $6, $7, $8, "
      "NOW() + INTERVAL '1 day')",
      f.url, storage::NullableString(f.title), storage::NullableString(f.description),
      storage::NullableString(f.siteURL), storage::NullableString(f.sourceHost), f.status, f.publishStatus,
      storage::NullableString(f.account));
  ASSERT_TRUE(done) << done.error().message;
}

// Tests fill this by position, so reordering the members would silently swap texts such as title
// and link.
struct ItemRow {
  std::string feedURL{};
  std::string guid{};
  common::Time discoveredAt{};
  std::string title{};
  std::string link{};
  common::Time pubDate{};  // NULL when zero
};

inline int64_t addItem(storage::DB& db, const ItemRow& i) {
  int64_t id = 0;
  auto done = db.QueryRow(
                    "INSERT INTO items (feed_url, guid, title, link, pub_date, discovered_at) "
                    "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                    i.feedURL, i.guid, storage::NullableString(i.title), storage::NullableString(i.link),
                    storage::NullableTime(i.pubDate), i.discoveredAt)
                  .Scan(&id);
  // ASSERT_TRUE needs a function that returns void, so this one reports the failure and goes on to
  // return the id, which starts out as 0.
  EXPECT_TRUE(done) << done.error().message;
  return id;
}

}  // namespace publish::rows
