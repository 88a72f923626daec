#include "support/local_pds.h"

#include <cstdlib>

#include "support/launch.h"
#include "support/paths.h"

namespace support {

LocalPds* LocalPds::Register() { return static_cast<LocalPds*>(::testing::AddGlobalTestEnvironment(new LocalPds)); }

void LocalPds::SetUp() {
  scripts_ = SourceDir() / "tests" / "support" / "pds";
  const std::filesystem::path cache = std::filesystem::path(std::getenv("HOME")) / ".cache";
  std::filesystem::create_directories(cache / "sorvane-pds");
  runDir_ = MakeTempDir("sorvane-pds");

  const std::vector<int> ports = FreeLoopbackPorts(2);
  const int pdsPort = ports[0], plcPort = ports[1];

  // Binaries start their PDS one at a time, so that only the first one installs the packages
  // into the common install folder. The lock is held only while the script runs (-o keeps it
  // from the servers it leaves running), so binaries still run in parallel.
  const std::filesystem::path log = runDir_ / "start.log";
  const std::string command = "flock -o " + ShellQuoted((cache / "sorvane-pds.lock").string()) + " " + CleanEnv() +
                              " PDS_INSTALL_DIR=" + ShellQuoted((cache / "sorvane-pds").string()) +
                              " PDS_RUN_DIR=" + ShellQuoted(runDir_.string()) + " PDS_PORT=" + std::to_string(pdsPort) +
                              " PLC_PORT=" + std::to_string(plcPort) +
                              " PDS_SERVICE_HANDLE_DOMAINS=." + kHandleDomain + " " +
                              ShellQuoted((scripts_ / "start.sh").string()) + " >" + ShellQuoted(log.string()) + " 2>&1";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "the local PDS did not start:\n" << ReadFile(log);
    return;
  }
  auto values = ReadEnvFile(runDir_ / "pds.env");
  url_ = values["PDS_URL"];
  adminPassword_ = values["PDS_ADMIN_PASSWORD"];
  if (url_.empty() || adminPassword_.empty()) ADD_FAILURE() << "the local PDS wrote no pds.env:\n" << ReadFile(log);
}

void LocalPds::TearDown() {
  if (runDir_.empty()) return;
  const std::string command = CleanEnv() + " PDS_RUN_DIR=" + ShellQuoted(runDir_.string()) + " " +
                              ShellQuoted((scripts_ / "stop.sh").string()) + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "the local PDS's stop.sh failed for " << runDir_;
  std::filesystem::remove_all(runDir_);
}

}  // namespace support
