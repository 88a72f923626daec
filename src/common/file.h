#pragma once

#include <string>

#include "common/error.h"

namespace common {

// A whole file's bytes; fails with "open <path>: <reason>" (or "read <path>: …").
Result<std::string> ReadFile(const std::string& path);

// ReadFile for a file of secrets (pds.env, oauth.env, a password file): when its mode lets
// group or others read it, one line says so, naming it and its mode, the first time it is
// read; it is read all the same, so a running deployment keeps working.
Result<std::string> ReadSecretsFile(const std::string& path);

// Raises this process's limit of open files to its hard limit: servers and the fetch engine
// hold a socket per connection, and the usual soft limit of 1024 caps them long before that.
void RaiseOpenFileLimit();

}  // namespace common
