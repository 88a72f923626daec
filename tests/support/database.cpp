/*
 * Gives tests databases of their own on the PostgreSQL server whose URL is read from a file under
 * SORVANE_TEST_PG_DIR. CreateDatabase, DropDatabase and AdminExec all go through adminRun, which
 * opens a fresh connection for one statement and throws when it fails. DatabaseTest creates a
 * database when a suite starts, keeps the open handle in static members that the suite's tests
 * share, and drops the database when the suite ends.
 */
#include "support/database.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "storage/open.h"
#include "support/paths.h"

namespace support {

namespace {

std::string serverBase() {
  const char* dir = std::getenv("SORVANE_TEST_PG_DIR");
  if (!dir) throw std::runtime_error("SORVANE_TEST_PG_DIR is not set; run the tests through ctest");
  std::string url = ReadFile(std::filesystem::path(dir) / "url");
  while (!url.empty() && (url.back() == '\n' || url.back() == ' ')) url.pop_back();
  if (url.empty()) throw std::runtime_error("the test PostgreSQL cluster is not running (no url file)");
  return url;
}

void adminRun(const std::string& database, const std::string& sql) {
  PGconn* conn = PQconnectdb(ServerUrl(database).c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* res = PQexec(conn, sql.c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK) error = PQerrorMessage(conn);
    PQclear(res);
  }
  // A connection that failed must be finished too, but only after its message is copied, since
  // PQerrorMessage points into conn.
  PQfinish(conn);
  if (!error.empty()) throw std::runtime_error(sql + ": " + error);
}

}  // namespace

std::string ServerUrl(const std::string& database) {
  std::string base = serverBase();
  size_t slash = base.find('/', base.find("//") + 2);
  size_t query = base.find('?', slash);
  return base.substr(0, slash + 1) + database + (query == std::string::npos ? "" : base.substr(query));
}

std::string CreateDatabase(const std::string& hint, bool bare) {
  static std::atomic<int> counter{0};
  std::string name = "t";
  for (char c : hint) name += std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '_';
  // Cutting to 40 characters keeps the process id and the counter within PostgreSQL's 63-byte
  // names: "Feed-Api" gives tfeed_api_812_0 in process 812.
  name = name.substr(0, 40) + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  adminRun("postgres", "CREATE DATABASE " + name + " TEMPLATE " + (bare ? "template0" : "sorvane_template"));
  return name;
}

void DropDatabase(const std::string& name) { adminRun("postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }

void AdminExec(const std::string& database, const std::string& sql) {
  try {
    adminRun(database, sql);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

std::string DatabaseTest::dbName;
std::string DatabaseTest::dbUrl;
std::shared_ptr<storage::DB> DatabaseTest::db;

void DatabaseTest::SetUpTestSuite() {
  dbName = CreateDatabase(::testing::UnitTest::GetInstance()->current_test_suite()->name());
  dbUrl = ServerUrl(dbName);
  auto opened = storage::OpenDatabase(dbUrl);
  if (!opened) throw std::runtime_error("OpenDatabase: " + opened.error().message);
  db = *opened;
}

void DatabaseTest::TearDownTestSuite() {
  // The handle is closed before the drop. Clearing dbName afterwards keeps a later suite whose
  // creation fails from dropping this name again.
  if (db) db->Close();
  db.reset();
  if (!dbName.empty()) DropDatabase(dbName);
  dbName.clear();
}

void DatabaseTest::exec(const std::string& sql) {
  auto r = db->Exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

std::string DatabaseTest::text(const std::string& sql) {
  std::optional<std::string> value;
  auto scanned = db->QueryRow(sql).Scan(&value);
  // ASSERT_TRUE works only in void functions, so a failed query is recorded here and the return
  // still runs.
  EXPECT_TRUE(scanned) << sql << ": " << (scanned ? "" : scanned.error().message);
  return value.value_or("NULL");
}

void DatabaseTest::TruncateAll() {
  auto r = db->Exec("TRUNCATE domains, feeds, items, short_urls, clicks, oauth_sessions, check_hosts, websub_subscriptions RESTART IDENTITY");
  ASSERT_TRUE(r) << r.error().message;
}

}  // namespace support
