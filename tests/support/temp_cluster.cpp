/*
 * Runs a private PostgreSQL cluster by shelling out to the cluster script with a start or stop
 * command and a state folder. A request for a database starts the cluster, reads the admin URL
 * from that folder, clones the template over libpq and returns the admin URL with its database
 * name replaced.
 */
#include "support/temp_cluster.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>

#include "support/paths.h"

namespace support {

TempCluster::TempCluster(const std::string& hint) : state_(MakeTempDir(hint)) {}

TempCluster::~TempCluster() {
  // A failed stop keeps the folder and its logs, since a server may still be using it.
  if (run("stop")) std::filesystem::remove_all(state_);
}

std::string TempCluster::freshDatabase(const std::string& name) {
  if (!run("start")) return {};
  std::string admin = ReadFile(state_ / "url");
  while (!admin.empty() && (admin.back() == '\n' || admin.back() == ' ')) admin.pop_back();
  PGconn* conn = PQconnectdb(admin.c_str());
  const std::string create = "CREATE DATABASE " + name + " TEMPLATE sorvane_template";
  PGresult* res = PQexec(conn, create.c_str());
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "CREATE DATABASE: %s", PQerrorMessage(conn));
  PQclear(res);
  PQfinish(conn);
  if (!ok) return {};
  const size_t slash = admin.find('/', admin.find("//") + 2), query = admin.find('?', slash);
  return admin.substr(0, slash + 1) + name + (query == std::string::npos ? "" : admin.substr(query));
}

bool TempCluster::run(const char* command) {
  const std::string line = "'" SORVANE_CLUSTER_SCRIPT "' " + std::string(command) + " '" + state_.string() + "' >'" +
                           (state_ / command).string() + ".log' 2>&1";
  if (std::system(line.c_str()) == 0) return true;
  std::fprintf(stderr, "pg-cluster.sh %s failed; see %s/%s.log\n", command, state_.c_str(), command);
  return false;
}

}  // namespace support
