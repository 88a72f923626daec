#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/db.h"

// Every statement on row_counts, the counts that triggers on domains and feeds keep as
// signed delta rows (see the schema's migrations): domains per status and TLD ("domains"),
// feeds per status, type and whether they have items, each per TLD ("feeds_status",
// "feeds_type", "feeds_empty"), and per language ("feeds_language", no TLD).
namespace storage {

// Folds the deltas into one row per count.
common::Result<void> foldRowCounts(DB& db);

// A count summed over its deltas (and, unless asked per TLD, its TLDs).
struct KeptCount {
  std::string name;
  std::optional<std::string> group;
  int64_t n = 0;
};
// The counts under the names, per name and group.
common::Result<std::vector<KeptCount>> keptCounts(DB& db, const std::vector<std::string>& names);
// The counts of one TLD: "domains", "feeds_status", "feeds_type" and "feeds_empty" per
// group; groups without rows may be left out. A TLD outside tld_enum is an error.
common::Result<std::vector<KeptCount>> countsOfTLD(DB& db, std::string_view tld);

// A label (a TLD or a language) and its count.
struct LabelCount {
  std::string label;
  int64_t n = 0;
};
// Every label of tld_enum with its number of domains (0 for none), by label.
common::Result<std::vector<LabelCount>> domainsPerKnownTLD(DB& db);
// The TLDs with domains of the status, by TLD.
common::Result<std::vector<LabelCount>> domainsWithStatusPerTLD(DB& db, std::string_view status);
// The feeds per language ("unknown" for none), most first, then by language; languages
// without feeds left out.
common::Result<std::vector<LabelCount>> feedsPerLanguage(DB& db);

}  // namespace storage
