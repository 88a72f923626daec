/*
 * Helps run servers through shell commands: picks ports, quotes words, builds a bare environment
 * and reads back the file a script writes.
 */
#include "support/launch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/paths.h"

namespace support {

namespace {

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::vector<int> FreeLoopbackPorts(int count) {
  // Every socket stays open until all ports are picked, so two picks never coincide.
  std::vector<int> sockets, ports;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system choose one at bind; getsockname then reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Recorded before bind, so the failure path closes this socket too.
    if (fd >= 0) sockets.push_back(fd);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      for (int open : sockets) ::close(open);
      throw std::runtime_error("no free loopback port");
    }
    ports.push_back(ntohs(address.sin_port));
  }
  for (int fd : sockets) ::close(fd);
  return ports;
}

std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so each one closes the word, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string CleanEnv() {
  return "env -i PATH=" + ShellQuoted(envValue("PATH")) + " HOME=" + ShellQuoted(envValue("HOME"));
}

std::map<std::string, std::string> ReadEnvFile(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::istringstream lines(ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first "=", so "A=b=c" gives "b=c"; lines without one are skipped and a
    // repeated key keeps its last value.
    if (std::size_t eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace support
