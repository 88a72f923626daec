#include "common/file.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/text.h"

namespace common {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + OsErrorText(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return fail("read " + path + ": " + OsErrorText(errno));
  return std::move(content).str();
}

}  // namespace common
