#pragma once

#include <string_view>

#include "common/error.h"

namespace storage {
class DB;
}

// The statements on the `domains` table and its TLD labels.
namespace domains {

// Used by the feed views.

// Whether the TLD is one the database knows (a label of tld_enum).
common::Result<bool> IsKnownTLD(storage::DB& db, std::string_view tld);

}  // namespace domains
