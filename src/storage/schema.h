#pragma once

namespace storage {

extern const char* const kSchema;
extern const char* const kMigrations[];
extern const int kMigrationCount;

// An index that a table which may already be large gets on start: its name, and what
// follows "ON" in its definition.
struct IndexMigration {
  const char* name;
  const char* definition;
  int statistics = 0;  // the statistics target of its expression, where the default is too coarse
};
extern const IndexMigration kIndexMigrations[];
extern const int kIndexMigrationCount;

}  // namespace storage
