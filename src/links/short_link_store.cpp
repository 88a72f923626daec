/*
 * Reads and writes short links and their clicks in Postgres. Full-row lookups share one column
 * list and one scan function, so both must change together. Click storage and the feed helpers run
 * several steps or join a larger change, and they rely on the caller's transaction to keep those
 * together.
 */
#include "links/short_link_store.h"

#include "common/json_writer.h"
#include "storage/db.h"

namespace core {

namespace {

// The column order must match the Scan call in scanShortURL. The trailing space lets a WHERE
// clause be appended directly.
constexpr char kSelectShortURL[] =
    "SELECT code, original_url, item_id, feed_url, created_at, click_count FROM short_urls ";

common::Result<ShortURL> scanShortURL(const storage::SingleRow& row) {
  ShortURL s;
  std::optional<std::string> feedURL;
  if (auto scanned = row.Scan(&s.Code, &s.OriginalURL, &s.ItemID, &feedURL, &s.CreatedAt, &s.ClickCount); !scanned)
    return std::unexpected(scanned.error());
  s.FeedURL = storage::StringValue(feedURL);
  return s;
}

// A Postgres array literal of codes or of counts; codes hold only letters and digits.
std::string arrayLiteral(const std::vector<std::pair<std::string, int>>& counts, bool codes) {
  // For the pairs (ab, 2) and (c9, 1) this gives {ab,c9} with `codes` set and {2,1} without. No
  // pairs give {}, a valid empty array.
  std::string out = "{";
  for (const auto& [code, n] : counts) {
    if (out.size() > 1) out += ',';
    out += codes ? code : std::to_string(n);
  }
  return out + "}";
}

}  // namespace

void writeJson(common::json::Writer& w, const ShortURL& s) {
  w.field("code", s.Code)
      .field("original_url", s.OriginalURL)
      .fieldOmitEmpty("item_id", s.ItemID)
      .fieldOmitEmpty("feed_url", s.FeedURL)
      .field("created_at", s.CreatedAt)
      .field("click_count", s.ClickCount);
}

common::Result<ShortURL> shortURLFor(storage::DB& db, std::string_view originalURL) {
  return scanShortURL(db.QueryRow(std::string(kSelectShortURL) + "WHERE original_url = $1", originalURL));
}

common::Result<ShortURL> shortURLWithCode(storage::DB& db, std::string_view code) {
  return scanShortURL(db.QueryRow(std::string(kSelectShortURL) + "WHERE code = $1", code));
}

common::Result<std::optional<std::string>> originalURLOf(storage::DB& db, std::string_view code) {
  auto rows = db.Query("SELECT original_url FROM short_urls WHERE code = $1", code);
  if (!rows) return std::unexpected(rows.error());
  std::string url;
  // An unknown code is an ordinary empty result, unlike in shortURLWithCode. A row that cannot be
  // scanned ends the same way; only a failed query is an error.
  if (rows->size() == 0 || !(*rows)[0].Scan(&url)) return std::nullopt;
  return url;
}

common::Result<int64_t> insertShortURL(storage::DB& db, const ShortURL& s) {
  // The count starts at a literal 0, so the ClickCount of `s` is ignored.
  return db.Exec(
      "INSERT INTO short_urls (code, original_url, item_id, feed_url, created_at, click_count) "
      "VALUES ($1, $2, $3, $4, $5, 0)",
      s.Code, s.OriginalURL, s.ItemID, storage::NullableString(s.FeedURL), s.CreatedAt);
}

common::Result<void> storeClicks(storage::Conn& conn, const std::vector<ClickRow>& clicks,
                                 const std::vector<std::pair<std::string, int>>& clicksPerCode) {
  // The values in each ClickRow must follow this column order.
  auto copied = conn.CopyFrom("clicks", {"short_code", "clicked_at", "referrer", "user_agent", "ip_hash"}, clicks);
  if (!copied) return std::unexpected(copied.error());
  // unnest pairs the two arrays by position, which works because both come from the same vector in
  // the same order. Each code should appear there once: UPDATE applies a single joined row per
  // target, so with (ab, 2) and (ab, 3) only one would count. Codes without a row are skipped
  // silently.
  auto counted = conn.Exec(
      "UPDATE short_urls s SET click_count = s.click_count + c.n "
      "FROM unnest($1::text[], $2::int[]) AS c(code, n) WHERE s.code = c.code",
      arrayLiteral(clicksPerCode, true), arrayLiteral(clicksPerCode, false));
  if (!counted) return std::unexpected(counted.error());
  return {};
}

// Used by the feed views.

common::Result<void> MoveShortLinksToFeed(storage::Tx& tx, std::string_view from, std::string_view to) {
  // The first statement finds old items through their feed, so it must run while those items still
  // exist under `from`. A link whose GUID has no counterpart in the target keeps its old item_id.
  // Both statements take the same two parameters, which lets one loop run them.
  constexpr const char* kStatements[] = {
      "UPDATE short_urls s SET item_id = n.id FROM items o JOIN items n ON n.feed_url = $2 AND n.guid = o.guid "
      "WHERE o.feed_url = $1 AND s.item_id = o.id",
      "UPDATE short_urls SET feed_url = $2 WHERE feed_url = $1",
  };
  for (const char* sql : kStatements) {
    if (auto done = tx.Exec(sql, from, to); !done) return std::unexpected(done.error());
  }
  return {};
}

common::Result<void> UnlinkShortLinksFromItems(storage::Tx& tx, std::string_view ids) {
  // The ids travel as one text parameter that the cast turns into an array; an empty array {}
  // matches no row.
  auto unlinked = tx.Exec("UPDATE short_urls SET item_id = NULL WHERE item_id = ANY($1::bigint[])", ids);
  if (!unlinked) return std::unexpected(unlinked.error());
  return {};
}

}  // namespace core
