#pragma once

#include <string_view>

#include "common/error.h"

namespace storage {
class Tx;
}

// The statements on the `short_urls` and `clicks` tables.
namespace core {

// Used by the feed views.

// Inside a feed's move: links to the old feed's items point at the target's item of the same
// GUID, and every link of the old feed names the new one.
common::Result<void> MoveShortLinksToFeed(storage::Tx& tx, std::string_view from, std::string_view to);
// Links to the items of `ids` (a bigint[] literal) lose their item reference and keep redirecting.
common::Result<void> UnlinkShortLinksFromItems(storage::Tx& tx, std::string_view ids);

}  // namespace core
