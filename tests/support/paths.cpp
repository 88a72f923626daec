/*
 * Finds the source tree and the service binary through environment variables and gives tests small
 * helpers for temporary folders and whole-file reads and writes.
 */
#include "support/paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {

namespace {
std::string requiredEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so a bad setup fails here by name instead of later as an empty
  // path.
  if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set; run the tests through ctest");
  return value;
}
}  // namespace

std::filesystem::path SourceDir() { return requiredEnv("SORVANE_SOURCE_DIR"); }
std::filesystem::path ServiceBinary() { return requiredEnv("SORVANE_BINARY"); }

std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the six X in place, so pattern holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace support
