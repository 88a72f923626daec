#include "storage/row_counts.h"

namespace storage {

namespace {

// Rows of a label and a count; a row that does not scan ends them.
common::Result<std::vector<LabelCount>> labelCounts(common::Result<Rows> rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<LabelCount> out;
  for (Row row : *rows) {
    LabelCount c;
    if (!row.Scan(&c.label, &c.n)) break;
    out.push_back(std::move(c));
  }
  return out;
}

// Rows of name, group and count; a row that does not scan is skipped.
common::Result<std::vector<KeptCount>> counts(common::Result<Rows> rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<KeptCount> out;
  for (Row row : *rows) {
    KeptCount c;
    if (row.Scan(&c.name, &c.group, &c.n)) out.push_back(std::move(c));
  }
  return out;
}

std::string textArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (const std::string& value : values) {
    if (out.size() > 1) out += ',';
    out += value;  // count names are plain words
  }
  return out + "}";
}

}  // namespace

common::Result<void> foldRowCounts(DB& db) {
  // Only counts with deltas beside them are rewritten. What goes back is the sum of the rows
  // this statement deleted itself, so two folds at once neither lose nor double a delta.
  auto folded = db.Exec(
      "WITH grouped AS (SELECT ctid, COUNT(*) OVER w AS pieces, SUM(n) OVER w AS total FROM row_counts "
      "WINDOW w AS (PARTITION BY name, grp, tld)), "
      "gone AS (DELETE FROM row_counts WHERE ctid = ANY(ARRAY(SELECT ctid FROM grouped WHERE pieces > 1 OR total = 0)) "
      "RETURNING name, grp, tld, n) "
      "INSERT INTO row_counts SELECT name, grp, tld, SUM(n) FROM gone GROUP BY name, grp, tld HAVING SUM(n) <> 0");
  if (!folded) return std::unexpected(folded.error());
  return {};
}

common::Result<std::vector<KeptCount>> keptCounts(DB& db, const std::vector<std::string>& names) {
  return counts(db.Query(
      "SELECT name, grp, SUM(n)::bigint FROM row_counts WHERE name = ANY($1::text[]) GROUP BY name, grp",
      textArray(names)));
}

common::Result<std::vector<KeptCount>> countsOfTLD(DB& db, std::string_view tld) {
  return counts(db.Query(
      "SELECT name, grp, SUM(n)::bigint FROM row_counts "
      "WHERE name IN ('domains', 'feeds_status', 'feeds_type', 'feeds_empty') AND tld = $1::tld_enum::text "
      "GROUP BY name, grp",
      tld));
}

common::Result<std::vector<LabelCount>> domainsPerKnownTLD(DB& db) {
  return labelCounts(db.Query(
      "SELECT e.label::text, COALESCE(n.count, 0) FROM unnest(enum_range(NULL::tld_enum)) AS e(label) "
      "LEFT JOIN (SELECT tld, SUM(n)::bigint AS count FROM row_counts WHERE name = 'domains' GROUP BY tld) n "
      "ON n.tld = e.label::text ORDER BY e.label::text"));
}

common::Result<std::vector<LabelCount>> domainsWithStatusPerTLD(DB& db, std::string_view status) {
  return labelCounts(db.Query(
      "SELECT tld, SUM(n)::bigint FROM row_counts WHERE name = 'domains' AND grp = $1 "
      "GROUP BY tld HAVING SUM(n) <> 0 ORDER BY tld",
      status));
}

common::Result<std::vector<LabelCount>> feedsPerLanguage(DB& db) {
  return labelCounts(db.Query(
      "SELECT grp AS lang, SUM(n)::bigint AS n FROM row_counts WHERE name = 'feeds_language' "
      "GROUP BY grp HAVING SUM(n) <> 0 ORDER BY n DESC, lang ASC"));
}

}  // namespace storage
