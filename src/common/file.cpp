#include "common/file.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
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

Result<std::string> ReadSecretsFile(const std::string& path) {
  // Per path, so a file read on every request warns once.
  static std::mutex mu;
  static std::set<std::string> warned;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::lock_guard lock(mu);
    if (warned.insert(std::filesystem::absolute(path).string()).second)
      std::printf("Warning: %s is readable by group or others (mode %04o); it holds secrets: chmod 600 it\n",
                  EscapeControls(path).c_str(), static_cast<unsigned>(info.st_mode & 07777));
  }
  return ReadFile(path);
}

void RaiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace common
