#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace common {

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view CutUTF8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // A character has at most three continuation bytes; more in a row is not UTF-8, and then
  // the plain byte cut is as good as any.
  std::size_t cut = maxBytes;
  while (cut > 0 && maxBytes - cut < 3 && isContinuation(s[cut])) --cut;
  if (isContinuation(s[cut])) cut = maxBytes;
  return s.substr(0, cut);
}

std::string StripNUL(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\0') out += c;
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string OsErrorText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace common
