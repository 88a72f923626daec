#pragma once

// What the helpers that start local servers from shell scripts (local_pds, local_network) share.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace support {

// `count` distinct loopback ports nobody listens on at the moment of the call.
std::vector<int> FreeLoopbackPorts(int count);
// `text` as one single-quoted shell word.
std::string ShellQuoted(const std::string& text);
// The start of a command that runs with PATH and HOME alone, so that no variable of a test
// (PDS_*, DB_*) reaches the servers a script starts.
std::string CleanEnv();
// The KEY=VALUE lines of a file a start script wrote.
std::map<std::string, std::string> ReadEnvFile(const std::filesystem::path& file);

}  // namespace support
