#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "parse/item.h"
#include "storage/db.h"

namespace storage {
class DB;
class Rows;
class Tx;
}  // namespace storage

// The statements on the `items` table.
namespace feeds {

// Stores one document's items in transactions of at most 500 items, each all or nothing;
// items without a GUID are skipped, and stored items whose fields have not changed are not
// written again. A stored item keeps its id, discovery time and publication. Gives the
// first failed batch's error; the other batches are stored. The items written.
common::Result<int64_t> saveItems(storage::DB& db, const std::vector<Item>& items);
// The feed's items, newest first with undated ones before them.
common::Result<std::vector<Item>> GetItemsByFeed(storage::DB& db, std::string_view feedURL, int limit);
// The feed's unpublished items, oldest first with undated ones last.
common::Result<std::vector<Item>> GetUnpublishedItems(storage::DB& db, std::string_view feedURL, int limit);
// The unpublished items of the feeds that are approved, pass their checks and are not
// backed off, at most limit of them, taken in turns: every such feed's oldest item first,
// oldest first, then every feed's second, and so on, each feed up to an equal share of the
// limit. Oldest is by date (the publication date, else the discovery time), then discovery
// time, then id. Items the PDS refused are left out while they wait out their back-off, so
// their feed's share goes to those that can be tried. The items are claimed for `node` for `lease`: no
// other claim (of any node) returns them before it ends, they are posted or their claim is
// released.
common::Result<std::vector<Item>> ClaimUnpublishedItems(storage::DB& db, int limit, std::chrono::seconds lease,
                                                         std::string_view node);
// Extends the node's claim of an unpublished item by `lease`; false when the claim ran out
// (another node may hold the item now) or the item was published.
bool RenewPublishClaim(storage::DB& db, int64_t itemID, std::chrono::seconds lease, std::string_view node);
// Ends the node's claims of those of the items that were not posted.
common::Result<int64_t> ReleasePublishClaims(storage::DB& db, const std::vector<Item>& items, std::string_view node);
// The item's lead columns only (no tags, pictures, enclosure or publication).
common::Result<Item> GetItemHead(storage::DB& db, int64_t id);
// Every item of the feed, published or not, becomes unpublished; the post URIs stay. Gives
// the rows changed.
common::Result<int64_t> ClearFeedPublications(storage::DB& db, std::string_view feedURL);
// Every published item becomes unpublished; gives the rows changed.
common::Result<int64_t> ClearAllPublications(storage::DB& db);
common::Result<int64_t> GetUnpublishedItemCount(storage::DB& db, std::string_view feedURL);
// Records the post that published the item, at the database's current time; its refusals
// are forgotten.
common::Result<void> MarkItemPublished(storage::DB& db, int64_t id, std::string_view uri);

// An item the PDS refused as invalid is tried again after firstRetry, twice as long after each
// further refusal, at most kRefusedRetryMostFactor times firstRetry; or at once when it changes.
inline constexpr int kRefusedRetryMostFactor = 32;
// Records the PDS's refusal of an item (its reason, one more attempt) and holds it back.
common::Result<void> MarkItemRefused(storage::DB& db, int64_t id, std::string_view reason,
                                     std::chrono::milliseconds firstRetry);
// An unpublished item the PDS refused, for the operator.
struct RefusedItem {
  int64_t ID = 0;
  std::string Title{};
  std::string Link{};
  std::string Reason{};      // the PDS's answer to the last attempt
  int Attempts = 0;          // refusals so far
  common::Time LastAttempt{};
  common::Time RetryAt{};    // zero: tried at the next cycle
};
// The feed's refused items, the last refused first.
common::Result<std::vector<RefusedItem>> GetRefusedItems(storage::DB& db, std::string_view feedURL);
// Lets the next cycle try a refused item again; false when it is no refused unpublished item.
common::Result<bool> RetryRefusedItem(storage::DB& db, int64_t id);
// Deletes items dated more than a calendar year ago and gives their number. Short links to
// them lose their item reference and keep redirecting.
common::Result<int64_t> CleanupOldItems(storage::DB& db);
// Inside a feed's move: the feed's items pass from `from` to `to`; where `to` already holds
// an item of the same GUID, that row stays and takes over the old copy's publication.
common::Result<void> MoveItemsToFeed(storage::Tx& tx, std::string_view from, std::string_view to);
// Rows of the 18 item columns, in record order, as records.
common::Result<std::vector<Item>> scanItems(const storage::Rows& rows);

// The columns every item read begins with, in this order.
inline constexpr char kItemLeadColumns[] =
    "id, feed_url, guid, title, link, description, content, author, pub_date, discovered_at";

// One item row as read: the record's own places for the columns that cannot be NULL and an
// optional for each nullable one. A column the read does not select stays NULL and so gives
// the record's default.
struct ItemRow {
  Item item{};
  std::optional<std::string> guid{}, title{}, link{}, description{}, content{}, author{}, enclosureURL{},
      enclosureType{}, imageURLs{}, tags{}, publishedUri{};
  std::optional<common::Time> pubDate{}, updatedAt{}, publishedAt{};
  std::optional<int64_t> enclosureLength{};

  // Scans the lead columns and then the read's own ones into `more` (places of this row) from
  // a storage::Row or SingleRow, and gives the record: NULL texts as "", NULL times as the
  // zero time, an enclosure only with a URL, the stored lists decoded. Moves the record out,
  // so it is called once.
  template <class Source, class... More>
  common::Result<Item> scan(const Source& row, More*... more) {
    if (auto scanned = row.Scan(&item.ID, &item.FeedURL, &guid, &title, &link, &description, &content, &author,
                                &pubDate, &item.DiscoveredAt, more...);
        !scanned)
      return std::unexpected(scanned.error());
    return take();
  }

 private:
  Item take();
};

// Used by the domain views.

// Deletes the feed's items; the rows deleted.
common::Result<int64_t> deleteItemsOfFeed(storage::Tx& tx, std::string_view feedURL);

}  // namespace feeds
