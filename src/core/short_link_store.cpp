/*
 * Repoints or clears the references `short_urls` rows hold to items and feeds, inside the caller's
 * transaction, which the caller must end.
 */
#include "core/short_link_store.h"

#include "storage/db.h"

namespace core {

// Used by the feed views.

common::Result<void> MoveShortLinksToFeed(storage::Tx& tx, std::string_view from, std::string_view to) {
  // The join needs the old items still stored under $1; a link whose GUID the target lacks keeps
  // its old item_id.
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
  // The empty literal {} matches no row and still succeeds.
  auto unlinked = tx.Exec("UPDATE short_urls SET item_id = NULL WHERE item_id = ANY($1::bigint[])", ids);
  if (!unlinked) return std::unexpected(unlinked.error());
  return {};
}

}  // namespace core
