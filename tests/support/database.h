#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/db.h"

namespace support {

// The superuser URL of the test run's PostgreSQL server for a database.
std::string ServerUrl(const std::string& database = "postgres");
// Creates a database named after `hint` and this process (made unique), copied from the
// prepared template (tld_enum and pg_trgm) or, when bare, from an empty one; gives its name.
std::string CreateDatabase(const std::string& hint, bool bare = false);
void DropDatabase(const std::string& name);
// Runs one statement as superuser on a database; fails the test on error.
void AdminExec(const std::string& database, const std::string& sql);

// A fresh database for each test suite, opened with the service's own OpenDatabase.
class DatabaseTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  // Empties every table of the service so each test starts from nothing.
  void TruncateAll();
  // Runs one statement on the suite's database; fails the test on error.
  void exec(const std::string& sql);
  // The one value a query gives, "NULL" for NULL; fails the test when the query fails.
  std::string text(const std::string& sql);

  static std::string dbName;
  static std::string dbUrl;
  static std::shared_ptr<storage::DB> db;
};

}  // namespace support
