#pragma once

namespace storage {

extern const char* const kSchema;
extern const char* const kMigrations[];
extern const int kMigrationCount;

}  // namespace storage
