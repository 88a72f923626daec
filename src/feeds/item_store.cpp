#include "feeds/item_store.h"

#include <algorithm>
#include <unordered_set>

#include "common/hash_set.h"
#include "common/service_metrics.h"
#include "common/text.h"
#include "links/short_link_store.h"
#include "storage/db.h"

namespace feeds {

namespace {

using storage::NullableString;
using storage::NullableTime;
using storage::StringValue;
using storage::TimeValue;

// The columns of a whole record after the lead ones.
constexpr char kRecordColumns[] =
    "updated_at, enclosure_url, enclosure_type, enclosure_length, image_urls, tags, published_at, published_uri";

std::string selectItems(std::string_view rest) {
  return std::string("SELECT ") + kItemLeadColumns + ", " + kRecordColumns + " FROM items " + std::string(rest);
}

constexpr char kUpsertItem[] =
    "INSERT INTO items (feed_url, guid, title, link, description, content, author, pub_date, discovered_at, "
    "updated_at, enclosure_url, enclosure_type, enclosure_length, image_urls, tags, content_hash) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) "
    "ON CONFLICT(feed_url, guid) DO UPDATE SET title = EXCLUDED.title, link = EXCLUDED.link, "
    "description = EXCLUDED.description, content = EXCLUDED.content, author = EXCLUDED.author, "
    "pub_date = EXCLUDED.pub_date, updated_at = EXCLUDED.updated_at, enclosure_url = EXCLUDED.enclosure_url, "
    "enclosure_type = EXCLUDED.enclosure_type, enclosure_length = EXCLUDED.enclosure_length, "
    "image_urls = EXCLUDED.image_urls, tags = EXCLUDED.tags, content_hash = EXCLUDED.content_hash, "
    // A changed item may be one the PDS takes now: a refused one is tried again at once.
    "publish_retry_at = NULL "
    "WHERE items.content_hash IS DISTINCT FROM EXCLUDED.content_hash";

// Items written per transaction: a huge document never holds one connection and its locks
// for long.
constexpr size_t kItemBatch = 500;

// A hash of every field the upsert writes, so that an unchanged item is not written again.
long long itemHash(const Item& item, const Enclosure& enc) {
  std::string all;
  for (std::string_view field : {std::string_view(item.Title), std::string_view(item.Link),
                                 std::string_view(item.Description), std::string_view(item.Content),
                                 std::string_view(item.Author), std::string_view(enc.URL), std::string_view(enc.Type)}) {
    all += field;
    all += '\0';
  }
  for (const common::Time& t : {item.PubDate, item.UpdatedAt}) all += std::to_string(t.instant.time_since_epoch().count()) + '\0';
  all += std::to_string(enc.Length) + '\0';
  for (const auto* list : {&item.ImageURLs, &item.Tags}) {
    for (const std::string& entry : *list) all += entry + '\x01';
    all += '\0';
  }
  return static_cast<long long>(common::HashText(all));
}

// PostgreSQL cannot store NUL in text, and one would fail the whole document's batch.
storage::Param nullableText(std::string_view s) { return NullableString(common::StripNUL(s)); }

// The number of rows written: 0 when the stored item has the same fields.
common::Result<int64_t> storeItem(storage::Tx& tx, const Item& item, const std::string& guid) {
  const Enclosure none;
  const Enclosure& enc = item.Enclosure ? *item.Enclosure : none;
  auto done = tx.Exec(kUpsertItem, common::StripNUL(item.FeedURL), guid, nullableText(item.Title),
                      nullableText(item.Link), nullableText(item.Description), nullableText(item.Content),
                      nullableText(item.Author), NullableTime(item.PubDate), item.DiscoveredAt,
                      NullableTime(item.UpdatedAt), nullableText(enc.URL), nullableText(enc.Type),
                      enc.Length > 0 ? storage::toParam(static_cast<long long>(enc.Length)) : storage::Param(),
                      EncodeStoredList(item.ImageURLs), EncodeStoredList(item.Tags), itemHash(item, enc));
  if (!done) return std::unexpected(done.error());
  return *done;
}

// One document's items as stored: an item whose GUID an earlier one of the document already
// has is dropped when it is the same item, and otherwise keeps a GUID of its own, the first's
// with its link where that tells them apart, else with its fields' hash, so each of them is
// stored and posted, under the same GUID at every check.
std::vector<Item> distinctGuids(const std::vector<Item>& items) {
  std::vector<Item> out;
  out.reserve(items.size());
  std::unordered_set<std::string> seen;   // feed, GUID and hash of every item kept
  std::unordered_set<std::string> taken;  // feed and GUID of every item kept
  const Enclosure none;
  for (const Item& item : items) {
    Item stored = item;
    stored.GUID = common::StripNUL(item.GUID);
    if (stored.GUID.empty()) continue;
    const std::string hash = std::to_string(itemHash(item, item.Enclosure ? *item.Enclosure : none));
    const std::string feed = item.FeedURL + '\0';
    if (!seen.insert(feed + stored.GUID + '\0' + hash).second) continue;
    if (!taken.insert(feed + stored.GUID).second) {
      std::string derived = stored.GUID + "#" + common::StripNUL(item.Link);
      if (item.Link.empty() || !taken.insert(feed + derived).second) {
        derived = stored.GUID + "#" + hash;
        taken.insert(feed + derived);
      }
      stored.GUID = std::move(derived);
    }
    out.push_back(std::move(stored));
  }
  return out;
}

common::Result<Item> readItem(const storage::Row& row) {
  ItemRow read;
  return read.scan(row, &read.updatedAt, &read.enclosureURL, &read.enclosureType, &read.enclosureLength,
                   &read.imageURLs, &read.tags, &read.publishedAt, &read.publishedUri);
}

common::Result<std::vector<Item>> queryItems(const common::Result<storage::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  return scanItems(*rows);
}

}  // namespace

common::Result<int64_t> saveItems(storage::DB& db, const std::vector<Item>& document) {
  const std::vector<Item> items = distinctGuids(document);
  common::Result<void> result;
  int64_t total = 0;
  for (size_t first = 0; first < items.size(); first += kItemBatch) {
    auto tx = db.Begin();
    if (!tx) return std::unexpected(tx.error());
    common::Result<void> batch;
    uint64_t written = 0;
    for (size_t i = first; i < std::min(items.size(), first + kItemBatch) && batch; ++i) {
      // A failed statement aborts the transaction: the batch is lost, and its own error says why.
      auto stored = storeItem(*tx, items[i], items[i].GUID);
      if (stored) written += static_cast<uint64_t>(*stored);
      else batch = std::unexpected(stored.error());
    }
    if (batch) batch = tx->Commit();
    if (batch) common::metrics::Service().itemsStored.Inc(written);
    if (batch) total += int64_t(written);
    if (!batch && result) result = batch;
  }
  if (!result) return std::unexpected(result.error());
  return total;
}

common::Result<std::vector<Item>> GetItemsByFeed(storage::DB& db, std::string_view feedURL, int limit) {
  return queryItems(
      db.Query(selectItems("WHERE feed_url = $1 ORDER BY pub_date DESC LIMIT $2"), feedURL, limit));
}

common::Result<std::vector<Item>> GetUnpublishedItems(storage::DB& db, std::string_view feedURL, int limit) {
  return queryItems(db.Query(
      selectItems("WHERE feed_url = $1 AND published_at IS NULL ORDER BY pub_date ASC LIMIT $2"),
      feedURL, limit));
}

common::Result<std::vector<Item>> ClaimUnpublishedItems(storage::DB& db, int limit, std::chrono::seconds lease,
                                                         std::string_view node) {
  // An item's date is its publication date, else its discovery time; items of one document
  // share their discovery time, and the id keeps their stored order. The chosen items are
  // claimed in the same statement; those another publisher is claiming now are passed over,
  // and so are feeds with items another publisher holds, so that one publisher at a time
  // posts a feed's items, in order, and makes its account. Items the PDS refused wait out
  // their back-off without taking any of their feed's share, nor making it a waiting feed.
  auto unclaimed = [](const std::string& a) {
    return "(" + a + ".publish_claimed_until IS NULL OR " + a + ".publish_claimed_until < NOW())";
  };
  auto tryable = [&](const std::string& a) {
    return unclaimed(a) + " AND (" + a + ".publish_retry_at IS NULL OR " + a + ".publish_retry_at <= NOW())";
  };
  return queryItems(db.Query(
      "WITH waiting AS ("
      "  SELECT f.url FROM feeds f WHERE f.publish_status = 'pass' AND f.status = 'pass' "
      "  AND (f.publish_retry_at IS NULL OR f.publish_retry_at <= NOW()) "
      "  AND EXISTS (SELECT 1 FROM items u WHERE u.feed_url = f.url AND u.published_at IS NULL AND " +
          tryable("u") +
          ") AND NOT EXISTS (SELECT 1 FROM items h WHERE h.feed_url = f.url AND h.published_at IS NULL "
          "AND h.publish_claimed_until >= NOW() AND h.publish_claimed_by <> $3)), "
          "share AS (SELECT CEIL($1::float8 / GREATEST(COUNT(*), 1))::int AS n FROM waiting), "
          "chosen AS (SELECT i.id AS chosen_id, i.turn, i.dated AS chosen_at, i.discovered_at AS chosen_found "
          "FROM waiting w CROSS JOIN share s CROSS JOIN LATERAL ("
          "  SELECT q.id, q.discovered_at, COALESCE(q.pub_date, q.discovered_at) AS dated, "
          "  ROW_NUMBER() OVER (ORDER BY COALESCE(q.pub_date, q.discovered_at), q.discovered_at, q.id) AS turn "
          "  FROM items q WHERE q.feed_url = w.url AND q.published_at IS NULL AND " +
          tryable("q") +
          " ORDER BY COALESCE(q.pub_date, q.discovered_at), q.discovered_at, q.id LIMIT s.n) i "
          "ORDER BY i.turn, i.dated, i.discovered_at, i.id LIMIT $1), "
          "locked AS (SELECT t.id FROM items t WHERE t.id IN (SELECT chosen_id FROM chosen) AND t.published_at IS NULL "
          "AND " +
          unclaimed("t") +
          " FOR UPDATE SKIP LOCKED), "
          "claimed AS (UPDATE items SET publish_claimed_until = NOW() + make_interval(secs => $2), publish_claimed_by = $3 "
          "WHERE id IN (SELECT id FROM locked) RETURNING *) "
          "SELECT " +
          kItemLeadColumns + ", " + kRecordColumns +
          " FROM claimed JOIN chosen ON chosen_id = claimed.id ORDER BY turn, chosen_at, chosen_found, chosen_id",
      limit, int(lease.count()), node));
}

bool RenewPublishClaim(storage::DB& db, int64_t itemID, std::chrono::seconds lease, std::string_view node) {
  auto renewed = db.Exec(
      "UPDATE items SET publish_claimed_until = NOW() + make_interval(secs => $3) WHERE id = $1 "
      "AND published_at IS NULL AND publish_claimed_by = $2 AND publish_claimed_until >= NOW()",
      (long long)itemID, node, int(lease.count()));
  return renewed && *renewed == 1;
}

common::Result<int64_t> ReleasePublishClaims(storage::DB& db, const std::vector<Item>& items, std::string_view node) {
  std::string ids = "{";
  for (const Item& item : items) ids += (ids.size() > 1 ? "," : "") + std::to_string(item.ID);
  ids += "}";
  return db.Exec(
      "UPDATE items SET publish_claimed_until = NULL WHERE id = ANY($1::bigint[]) AND published_at IS NULL "
      "AND publish_claimed_by = $2",
      ids, node);
}

common::Result<Item> GetItemHead(storage::DB& db, int64_t id) {
  ItemRow read;
  return read.scan(db.QueryRow(std::string("SELECT ") + kItemLeadColumns + " FROM items WHERE id = $1", id));
}

common::Result<int64_t> ClearFeedPublications(storage::DB& db, std::string_view feedURL) {
  return db.Exec("UPDATE items SET published_at = NULL WHERE feed_url = $1", feedURL);
}

common::Result<int64_t> ClearAllPublications(storage::DB& db) {
  return db.Exec("UPDATE items SET published_at = NULL WHERE published_at IS NOT NULL");
}

common::Result<int64_t> GetUnpublishedItemCount(storage::DB& db, std::string_view feedURL) {
  int64_t count = 0;
  auto scanned =
      db.QueryRow("SELECT COUNT(*) FROM items WHERE feed_url = $1 AND published_at IS NULL", feedURL).Scan(&count);
  if (!scanned) return std::unexpected(scanned.error());
  return count;
}

common::Result<void> MarkItemPublished(storage::DB& db, int64_t id, std::string_view uri) {
  auto done = db.Exec(
      "UPDATE items SET published_at = NOW(), published_uri = $1, publish_failed_at = NULL, publish_failures = 0, "
      "publish_failure = NULL, publish_retry_at = NULL WHERE id = $2",
      uri, static_cast<long long>(id));
  if (!done) return std::unexpected(done.error());
  return {};
}

common::Result<void> MarkItemRefused(storage::DB& db, int64_t id, std::string_view reason,
                                     std::chrono::milliseconds firstRetry) {
  // The exponent stops where the doubling has passed the ceiling.
  auto done = db.Exec(
      "UPDATE items SET publish_failed_at = NOW(), publish_failures = publish_failures + 1, publish_failure = $2, "
      "publish_retry_at = NOW() + LEAST(make_interval(secs => $3::float8 * power(2, LEAST(publish_failures, 30))), "
      "make_interval(secs => $3::float8 * $4)) WHERE id = $1",
      static_cast<long long>(id), common::StripNUL(reason), double(firstRetry.count()) / 1000.0,
      double(kRefusedRetryMostFactor));
  if (!done) return std::unexpected(done.error());
  return {};
}

common::Result<std::vector<RefusedItem>> GetRefusedItems(storage::DB& db, std::string_view feedURL) {
  auto rows = db.Query(
      "SELECT id, title, link, publish_failure, publish_failures, publish_failed_at, publish_retry_at FROM items "
      "WHERE feed_url = $1 AND published_at IS NULL AND publish_failed_at IS NOT NULL "
      "ORDER BY publish_failed_at DESC, id DESC",
      feedURL);
  if (!rows) return std::unexpected(rows.error());
  std::vector<RefusedItem> out;
  for (const storage::Row row : *rows) {
    RefusedItem item;
    std::optional<std::string> title, link, reason;
    std::optional<common::Time> retryAt;
    if (auto scanned = row.Scan(&item.ID, &title, &link, &reason, &item.Attempts, &item.LastAttempt, &retryAt); !scanned)
      return std::unexpected(scanned.error());
    item.Title = StringValue(title);
    item.Link = StringValue(link);
    item.Reason = StringValue(reason);
    item.RetryAt = TimeValue(retryAt);
    out.push_back(std::move(item));
  }
  return out;
}

common::Result<bool> RetryRefusedItem(storage::DB& db, int64_t id) {
  auto done = db.Exec(
      "UPDATE items SET publish_retry_at = NULL WHERE id = $1 AND published_at IS NULL AND publish_failed_at IS NOT NULL",
      static_cast<long long>(id));
  if (!done) return std::unexpected(done.error());
  return *done == 1;
}

common::Result<int64_t> CleanupOldItems(storage::DB& db) {
  // One cut-off for the whole run, taken once, so every batch deletes by the same date.
  std::string cutoff;
  if (auto r = db.QueryRow("SELECT (NOW() - INTERVAL '1 year')::text").Scan(&cutoff); !r)
    return std::unexpected(r.error());
  // Batches of their own transaction keep each lock set and undo log small on a table of
  // any size. Every batch reads its rows from the pub_date index, from the date where the
  // last one ended, so it does not walk again over the entries of the rows already deleted.
  constexpr int kBatch = 10000;
  int64_t total = 0;
  std::string from = "-infinity";
  for (;;) {
    auto tx = db.Begin();
    if (!tx) return std::unexpected(tx.error());
    std::string ids;
    std::optional<std::string> last;
    if (auto r = tx->QueryRow("SELECT COALESCE(array_agg(id), '{}')::text, max(pub_date)::text FROM (SELECT id, pub_date "
                              "FROM items WHERE pub_date >= $1 AND pub_date < $2 ORDER BY pub_date LIMIT $3) old",
                              from, cutoff, kBatch)
                     .Scan(&ids, &last);
        !r)
      return std::unexpected(r.error());
    if (!last) return total;
    from = *last;
    // Short links refer to items without a deletion rule. Clearing the reference first keeps
    // the delete from failing once an old item has a link; the link itself keeps its address
    // and clicks and goes on redirecting.
    if (auto unlinked = core::UnlinkShortLinksFromItems(*tx, ids); !unlinked) return std::unexpected(unlinked.error());
    auto deleted = tx->Exec("DELETE FROM items WHERE id = ANY($1::bigint[])", ids);
    if (!deleted) return std::unexpected(deleted.error());
    if (auto committed = tx->Commit(); !committed) return std::unexpected(committed.error());
    total += *deleted;
  }
}

common::Result<void> MoveItemsToFeed(storage::Tx& tx, std::string_view from, std::string_view to) {
  // Items the target already holds keep the target's row and take over the old copy's
  // publication; then the old copy goes, and the rest follow the new address.
  constexpr const char* kStatements[] = {
      "UPDATE items n SET published_at = o.published_at, published_uri = o.published_uri FROM items o "
      "WHERE o.feed_url = $1 AND n.feed_url = $2 AND n.guid = o.guid AND n.published_at IS NULL "
      "AND o.published_at IS NOT NULL",
      "DELETE FROM items o USING items n WHERE o.feed_url = $1 AND n.feed_url = $2 AND n.guid = o.guid",
      "UPDATE items SET feed_url = $2 WHERE feed_url = $1",
  };
  for (const char* sql : kStatements) {
    if (auto done = tx.Exec(sql, from, to); !done) return std::unexpected(done.error());
  }
  return {};
}

common::Result<std::vector<Item>> scanItems(const storage::Rows& rows) {
  std::vector<Item> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const storage::Row row : rows) {
    auto item = readItem(row);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

Item ItemRow::take() {
  item.GUID = StringValue(guid);
  item.Title = StringValue(title);
  item.Link = StringValue(link);
  item.Description = StringValue(description);
  item.Content = StringValue(content);
  item.Author = StringValue(author);
  item.PubDate = TimeValue(pubDate);
  item.UpdatedAt = TimeValue(updatedAt);
  if (!StringValue(enclosureURL).empty())
    item.Enclosure =
        Enclosure{.URL = *enclosureURL, .Type = StringValue(enclosureType), .Length = enclosureLength.value_or(0)};
  item.ImageURLs = DecodeStoredList(StringValue(imageURLs));
  item.Tags = DecodeStoredList(StringValue(tags));
  item.PublishedAt = TimeValue(publishedAt);
  item.PublishedUri = StringValue(publishedUri);
  return std::move(item);
}

// Used by the domain views.

common::Result<int64_t> deleteItemsOfFeed(storage::Tx& tx, std::string_view feedURL) {
  return tx.Exec("DELETE FROM items WHERE feed_url = $1", feedURL);
}

}  // namespace feeds
