#include "domains/domain_store.h"

#include "storage/db.h"

namespace domains {

// Used by the feed views.

common::Result<bool> IsKnownTLD(storage::DB& db, std::string_view tld) {
  auto rows = db.Query("SELECT 1 FROM pg_enum WHERE enumtypid = 'tld_enum'::regtype AND enumlabel = $1", tld);
  if (!rows) return std::unexpected(rows.error());
  return rows->size() > 0;
}

}  // namespace domains
