#include "feeds/item_store.h"

namespace feeds {

// Used by the domain views.

common::Result<int64_t> deleteItemsOfFeed(storage::Tx& tx, std::string_view feedURL) {
  return tx.Exec("DELETE FROM items WHERE feed_url = $1", feedURL);
}

}  // namespace feeds
