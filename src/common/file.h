#pragma once

#include <string>

#include "common/error.h"

namespace common {

// A whole file's bytes; fails with "open <path>: <reason>" (or "read <path>: …").
Result<std::string> ReadFile(const std::string& path);

}  // namespace common
