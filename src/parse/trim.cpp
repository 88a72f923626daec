#include "parse/trim.h"

namespace feeds {

namespace {

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The three-byte spaces.
bool isUnicodeSpace(char32_t r) {
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Length of the UTF-8 encoded space that starts at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return isAsciiSpace(c) ? 1 : 0;
  if (c == 0xC2 && i + 1 < s.size()) return byte(i + 1) == 0x85 || byte(i + 1) == 0xA0 ? 2 : 0;
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
    unsigned char b1 = byte(i + 1), b2 = byte(i + 2);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    char32_t r = (char32_t(c & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
    return isUnicodeSpace(r) ? 3 : 0;
  }
  return 0;
}

// Length of the UTF-8 encoded space that ends just before s[end], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    size_t start = end - len;
    auto c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: the character starts further left
    return spaceAt(s, start) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = spaceAt(s, begin);
    if (n == 0 || begin + n > end) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace feeds
