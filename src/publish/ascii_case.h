#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace publish {

// ASCII lower case, for URLs, MIME types and attribute words, which are matched that way.
inline std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace publish
