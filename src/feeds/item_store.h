#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "storage/db.h"

namespace feeds {

// Used by the domain views.

// Deletes the feed's items; the rows deleted.
common::Result<int64_t> deleteItemsOfFeed(storage::Tx& tx, std::string_view feedURL);

}  // namespace feeds
