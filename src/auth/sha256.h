#pragma once

#include <string>
#include <string_view>

namespace auth {

// The 32-byte SHA-256 digest of data.
std::string SHA256(std::string_view data);

}  // namespace auth
