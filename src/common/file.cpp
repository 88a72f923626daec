/*
 * Reads a file through streams into a string, and lifts the process's soft limit of open files to
 * the hard one.
 */
#include "common/file.h"

#include <sys/resource.h>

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
  // An empty file sets the fail bit of content, not the bad bit of in, so it gives an empty
  // string.
  if (in.bad()) return fail("read " + path + ": " + OsErrorText(errno));
  return std::move(content).str();
}

void RaiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace common
