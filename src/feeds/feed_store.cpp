#include "feeds/feed_store.h"

#include <optional>

namespace feeds {

// Used by the domain views.

namespace {

std::vector<std::string> firstColumn(common::Result<storage::Rows> rows) {
  std::vector<std::string> out;
  if (!rows) return out;
  for (storage::Row row : *rows) {
    std::string value;
    if (row.Scan(&value)) out.push_back(std::move(value));
  }
  return out;
}

// A moderation update of the host's feeds as one statement that also counts what it changed.
common::Result<FeedsModerated> moderateFeeds(storage::Tx& tx, std::string_view update, std::string_view host) {
  FeedsModerated done;
  const std::string counted = "WITH changed AS (" + std::string(update) +
                              " RETURNING publish_status) SELECT COUNT(*), COUNT(*) FILTER (WHERE publish_status = "
                              "'pass') FROM changed";
  if (auto scanned = tx.QueryRow(counted, host).Scan(&done.changed, &done.publishing); !scanned)
    return std::unexpected(scanned.error());
  return done;
}

}  // namespace

common::Result<std::vector<HostFeed>> feedsOfHost(storage::DB& db, std::string_view host, int64_t limit,
                                                  int64_t offset) {
  auto rows = db.Query(
      "SELECT url, title, type, status, last_error, item_count, publish_status, language FROM feeds "
      "WHERE source_host = $1 ORDER BY url LIMIT $2 OFFSET $3",
      host, limit, offset);
  if (!rows) return std::unexpected(rows.error());
  std::vector<HostFeed> feeds;
  for (storage::Row row : *rows) {
    HostFeed f;
    std::optional<std::string> title, status, lastError, publishStatus, language;
    std::optional<int64_t> itemCount;
    if (!row.Scan(&f.url, &title, &f.type, &status, &lastError, &itemCount, &publishStatus, &language)) continue;
    f.title = storage::StringValue(title);
    f.status = storage::StringValue(status);
    f.last_error = storage::StringValue(lastError);
    f.item_count = itemCount.value_or(0);
    f.publish_status = storage::StringValue(publishStatus);
    f.language = storage::StringValue(language);
    feeds.push_back(std::move(f));
  }
  return feeds;
}

common::Result<HostFeedCountPage> feedCountsPerHost(storage::DB& db, const std::optional<HostKey>& from,
                                                    int64_t offset, int64_t limit) {
  // From a known key the page is read straight from the (tld, source_host) index, whatever
  // its position; without one the index is walked to the offset. One row more than the page
  // gives the key where the next page starts.
  auto rows = from ? db.Query(
                         "SELECT tld, source_host, COUNT(*) FROM feeds WHERE (tld, source_host) >= ($1, $2) "
                         "AND tld IS NOT NULL AND source_host IS NOT NULL "
                         "GROUP BY tld, source_host ORDER BY tld, source_host LIMIT $3 OFFSET $4",
                         from->tld, from->host, limit + 1, offset)
                   : db.Query(
                         "SELECT tld, source_host, COUNT(*) FROM feeds WHERE tld IS NOT NULL AND source_host IS NOT NULL "
                         "GROUP BY tld, source_host ORDER BY tld, source_host LIMIT $1 OFFSET $2",
                         limit + 1, offset);
  if (!rows) return std::unexpected(rows.error());
  HostFeedCountPage page;
  page.hosts.reserve(size_t(rows->size()));
  for (storage::Row row : *rows) {
    HostKey key;
    HostFeedCount count;
    if (!row.Scan(&key.tld, &count.host, &count.feeds)) continue;
    key.host = count.host;
    if (int64_t(page.hosts.size()) == limit) {
      page.next = std::move(key);
      break;
    }
    if (!page.first) page.first = std::move(key);
    page.hosts.push_back(std::move(count));
  }
  return page;
}

std::vector<std::string> publishAccountsOfHost(storage::DB& db, std::string_view host) {
  return firstColumn(db.Query(
      "SELECT DISTINCT publish_account FROM feeds "
      "WHERE source_host = $1 AND publish_account IS NOT NULL AND publish_account <> '' ORDER BY publish_account",
      host));
}

std::vector<std::string> feedURLsOfHost(storage::DB& db, std::string_view host) {
  return firstColumn(db.Query("SELECT url FROM feeds WHERE source_host = $1", host));
}

common::Result<FeedsModerated> denyFeedsOfHost(storage::Tx& tx, std::string_view host) {
  return moderateFeeds(
      tx,
      "UPDATE feeds SET publish_status_before_deny = COALESCE(publish_status_before_deny, publish_status), "
      "status = 'skip', publish_status = 'skip' WHERE source_host = $1",
      host);
}

common::Result<FeedsModerated> restoreFeedsOfHost(storage::Tx& tx, std::string_view host) {
  return moderateFeeds(
      tx,
      "UPDATE feeds SET status = 'pass', publish_status = COALESCE(publish_status_before_deny, 'hold'), "
      "publish_status_before_deny = NULL WHERE source_host = $1",
      host);
}

common::Result<int64_t> deleteFeedsOfHost(storage::Tx& tx, std::string_view host) {
  return tx.Exec("DELETE FROM feeds WHERE source_host = $1", host);
}

}  // namespace feeds
