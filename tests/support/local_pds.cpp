#include "support/local_pds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/paths.h"

namespace support {

namespace {

// A loopback port nobody listens on; the socket stays open until the caller has picked
// all its ports, so two picks never coincide.
int reservePort(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("local PDS: no free loopback port");
  }
  return ntohs(address.sin_port);
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The scripts run with a clean environment, so that no PDS_* variable of a test reaches the PDS.
std::string cleanEnv() { return "env -i PATH=" + quoted(envValue("PATH")) + " HOME=" + quoted(envValue("HOME")); }

std::map<std::string, std::string> readEnvFile(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::istringstream lines(ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    if (std::size_t eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace

LocalPds* LocalPds::Register() { return static_cast<LocalPds*>(::testing::AddGlobalTestEnvironment(new LocalPds)); }

void LocalPds::SetUp() {
  scripts_ = SourceDir() / "tests" / "support" / "pds";
  const std::filesystem::path cache = std::filesystem::path(envValue("HOME")) / ".cache";
  std::filesystem::create_directories(cache / "sorvane-pds");
  runDir_ = MakeTempDir("sorvane-pds");

  int pdsSocket = -1, plcSocket = -1;
  const int pdsPort = reservePort(pdsSocket);
  const int plcPort = reservePort(plcSocket);
  ::close(pdsSocket);
  ::close(plcSocket);

  // Binaries start their PDS one at a time, so that only the first one installs the packages
  // into the common install folder. The lock is held only while the script runs (-o keeps it
  // from the servers it leaves running), so binaries still run in parallel.
  const std::filesystem::path log = runDir_ / "start.log";
  const std::string command = "flock -o " + quoted((cache / "sorvane-pds.lock").string()) + " " + cleanEnv() +
                              " PDS_INSTALL_DIR=" + quoted((cache / "sorvane-pds").string()) +
                              " PDS_RUN_DIR=" + quoted(runDir_.string()) + " PDS_PORT=" + std::to_string(pdsPort) +
                              " PLC_PORT=" + std::to_string(plcPort) +
                              " PDS_SERVICE_HANDLE_DOMAINS=." + kHandleDomain + " " +
                              quoted((scripts_ / "start.sh").string()) + " >" + quoted(log.string()) + " 2>&1";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "the local PDS did not start:\n" << ReadFile(log);
    return;
  }
  auto values = readEnvFile(runDir_ / "pds.env");
  url_ = values["PDS_URL"];
  adminPassword_ = values["PDS_ADMIN_PASSWORD"];
  if (url_.empty() || adminPassword_.empty()) ADD_FAILURE() << "the local PDS wrote no pds.env:\n" << ReadFile(log);
}

void LocalPds::TearDown() {
  if (runDir_.empty()) return;
  const std::string command = cleanEnv() + " PDS_RUN_DIR=" + quoted(runDir_.string()) + " " +
                              quoted((scripts_ / "stop.sh").string()) + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "the local PDS's stop.sh failed for " << runDir_;
  std::filesystem::remove_all(runDir_);
}

}  // namespace support
