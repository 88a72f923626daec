/*
 * Trims by narrowing the view without copying, so the result lives only as long as the caller's
 * text.
 */
#include "auth/text.h"

namespace auth {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace auth
