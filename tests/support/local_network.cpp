/*
 * Starts a set of local servers through a shell script before the tests and stops them afterwards.
 * SetUp picks the folder, database and ports, passes them to start.sh as variables and reads the
 * resulting URLs from network.env. TearDown uses the same folder to stop the servers, then removes
 * the data.
 */
#include "support/local_network.h"

#include <unistd.h>

#include <cstdlib>

#include "support/database.h"
#include "support/launch.h"
#include "support/paths.h"

namespace support {

LocalNetwork* LocalNetwork::Register() {
  // gtest takes ownership of the environment and deletes it, so callers must not.
  return static_cast<LocalNetwork*>(::testing::AddGlobalTestEnvironment(new LocalNetwork));
}

void LocalNetwork::SetUp() {
  scripts_ = SourceDir() / "tests" / "support" / "atnet";
  const std::filesystem::path cache = std::filesystem::path(std::getenv("HOME")) / ".cache";
  std::filesystem::create_directories(cache / "sorvane-atnet");
  runDir_ = MakeTempDir("sorvane-atnet");
  // The network drops and recreates its database at every start: one of this binary's own.
  database_ = "atnet_" + std::to_string(getpid());
  const std::vector<int> ports = FreeLoopbackPorts(4);

  // As with the PDS: one start at a time, so that only the first installs the packages.
  const std::filesystem::path log = runDir_ / "start.log";
  // The variables after CleanEnv() are arguments of env, which adds them to PATH and HOME for
  // start.sh. Output goes to the log so a failure can show it.
  const std::string command =
      "flock -o " + ShellQuoted((cache / "sorvane-atnet.lock").string()) + " " + CleanEnv() +
      " NET_INSTALL_DIR=" + ShellQuoted((cache / "sorvane-atnet").string()) +
      " NET_RUN_DIR=" + ShellQuoted(runDir_.string()) + " DB_POSTGRES_URL=" + ShellQuoted(ServerUrl(database_)) +
      " PLC_PORT=" + std::to_string(ports[0]) + " PDS_PORT=" + std::to_string(ports[1]) +
      " BSKY_PORT=" + std::to_string(ports[2]) + " OZONE_PORT=" + std::to_string(ports[3]) +
      " HANDLE_DOMAINS=." + kHandleDomain + " " + ShellQuoted((scripts_ / "start.sh").string()) + " >" +
      ShellQuoted(log.string()) + " 2>&1";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "the local AppView network did not start:\n" << ReadFile(log);
    // The URLs stay empty, which tests can check; runDir_ is already set, so TearDown still runs
    // stop.sh.
    return;
  }
  auto values = ReadEnvFile(runDir_ / "network.env");
  // A missing key yields an empty string, caught by the check below.
  pdsUrl_ = values["PDS_URL"];
  adminPassword_ = values["PDS_ADMIN_PASSWORD"];
  appviewUrl_ = values["APPVIEW_URL"];
  if (pdsUrl_.empty() || adminPassword_.empty() || appviewUrl_.empty()) {
    ADD_FAILURE() << "the local AppView network wrote no network.env:\n" << ReadFile(log);
  }
}

void LocalNetwork::TearDown() {
  // Empty when SetUp did not get as far as making the folder, so there is nothing to stop.
  if (runDir_.empty()) return;
  const std::string command = CleanEnv() + " NET_RUN_DIR=" + ShellQuoted(runDir_.string()) + " " +
                              ShellQuoted((scripts_ / "stop.sh").string()) + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "the local AppView network's stop.sh failed for " << runDir_;
  // Dropped only after stop.sh has run, since the servers use this database.
  DropDatabase(database_);
  std::filesystem::remove_all(runDir_);
}

}  // namespace support
