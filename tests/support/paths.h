#pragma once

#include <filesystem>
#include <string>

namespace support {

// The source tree (for fixtures and the shipped TLD list).
std::filesystem::path SourceDir();
// The built service binary.
std::filesystem::path ServiceBinary();
// A new empty folder under the system's temporary folder, removed by the caller or left for inspection.
std::filesystem::path MakeTempDir(const std::string& prefix);
// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace support
