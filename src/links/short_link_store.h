#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "storage/db.h"

namespace common::json {
class Writer;
}

// Every statement on short_urls and clicks.
namespace core {

// One row of `short_urls`.
struct ShortURL {
  std::string Code{};               // code, the primary key
  std::string OriginalURL{};        // original_url
  std::optional<int64_t> ItemID{};  // item_id, omitted when absent
  std::string FeedURL{};            // feed_url, NULL read as empty, omitted when empty
  common::Time CreatedAt{};         // created_at
  int ClickCount = 0;               // click_count
};

// The row as the API shows it.
void writeJson(common::json::Writer& w, const ShortURL& s);

// The row of an original URL; a missing row is an error like any other.
common::Result<ShortURL> shortURLFor(storage::DB& db, std::string_view originalURL);
// The row of a code; a missing row is an error like any other.
common::Result<ShortURL> shortURLWithCode(storage::DB& db, std::string_view code);
// The original URL a code stands for; nothing when no row has the code.
common::Result<std::optional<std::string>> originalURLOf(storage::DB& db, std::string_view code);
// Stores a new row; the feed URL empty is stored as NULL.
common::Result<int64_t> insertShortURL(storage::DB& db, const ShortURL& s);

// One stored click: code, time, referrer, user agent and the client's address hash.
using ClickRow = std::vector<storage::Param>;
// The clicks, and the click counts of their codes raised by how many of them each has, in
// the connection's open transaction.
common::Result<void> storeClicks(storage::Conn& conn, const std::vector<ClickRow>& clicks,
                                 const std::vector<std::pair<std::string, int>>& clicksPerCode);

// Used by the feed views.

// Inside a feed's move: links to the old feed's items point at the target's item of the same
// GUID, and every link of the old feed names the new one.
common::Result<void> MoveShortLinksToFeed(storage::Tx& tx, std::string_view from, std::string_view to);
// Links to the items of `ids` (a bigint[] literal) lose their item reference and keep redirecting.
common::Result<void> UnlinkShortLinksFromItems(storage::Tx& tx, std::string_view ids);

}  // namespace core
