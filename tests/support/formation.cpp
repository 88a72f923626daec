/*
 * Runs a PostgreSQL formation through a shell script and asks its pg_auto_failover monitor about
 * the nodes. The constructor starts it in a temporary directory, where the script leaves the URLs
 * read afterwards, and the destructor stops it.
 */
#include "support/formation.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>

#include "support/paths.h"

namespace support {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool runScript(const std::filesystem::path& state, const char* command, const std::string& arguments = "") {
  // `arguments` stays unquoted so that the shell splits "node signal" into two words. The output
  // goes to a log named after the command, printed on failure.
  const std::string line = "FORMATION_FAST=1 '" SORVANE_FORMATION_SCRIPT "' " + std::string(command) + " '" +
                           state.string() + "' " + arguments + " >'" + (state / command).string() + ".log' 2>&1";
  if (std::system(line.c_str()) == 0) return true;
  std::fprintf(stderr, "formation.sh %s failed:\n%s\n", command, ReadFile(state / (std::string(command) + ".log")).c_str());
  return false;
}

}  // namespace

Formation::Formation() : state_(MakeTempDir("formation")) {
  if (!runScript(state_, "start")) return;
  url_ = trimmed(ReadFile(state_ / "url"));
  monitor_ = trimmed(ReadFile(state_ / "monitor"));
}

Formation::~Formation() {
  // The directory is kept when stopping fails, with its logs.
  if (runScript(state_, "stop")) std::filesystem::remove_all(state_);
}

std::string Formation::monitorValue(const std::string& sql) const {
  // Appending with `&` relies on the monitor's URL already having a query part. The timeout bounds
  // the wait for an unreachable monitor.
  PGconn* conn = PQconnectdb((monitor_ + "&connect_timeout=2").c_str());
  std::string value;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* res = PQexec(conn, sql.c_str());
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0) value = PQgetvalue(res, 0, 0);
    PQclear(res);
  }
  PQfinish(conn);
  // Empty on any failure, so primary then names no node and settled is false.
  return value;
}

std::string Formation::primary() const {
  // Requiring equal states leaves out a node that is still changing its role.
  return monitorValue(
      "SELECT nodename FROM pgautofailover.node WHERE reportedstate = goalstate AND "
      "reportedstate IN ('primary', 'wait_primary', 'single')");
}

bool Formation::settled() const {
  return monitorValue("SELECT count(*) FILTER (WHERE reportedstate = 'primary' AND goalstate = 'primary') = 1 AND "
                      "count(*) FILTER (WHERE reportedstate = 'secondary' AND goalstate = 'secondary') = 1 "
                      "FROM pgautofailover.node") == "t";
}

bool Formation::signal(const std::string& node, const std::string& signal) const {
  return runScript(state_, "signal", node + " " + signal);
}

}  // namespace support
