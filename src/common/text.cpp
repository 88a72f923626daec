/*
 * Checks, cuts and rewrites text one byte at a time, with no state kept between calls. The cutting
 * and trimming functions return views into the caller's buffer, which must outlive them, while the
 * escaping and cleaning ones build new strings. ToValidUTF8 relies on Utf8SequenceLength to decide
 * which bytes it may copy as a group.
 */
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace common {

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view CutUTF8(std::string_view s, std::size_t maxBytes) {
  // Past this return s[maxBytes] exists, so the loop below may look at the first byte left out.
  // For "a" plus C3 A9 and maxBytes 2, s[2] is a continuation byte, cut steps back to 1 and the
  // result is "a".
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for negative values other than EOF, and a char
  // above 0x7F may be negative.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Reading past the end gives 0, which is never a continuation byte, so a cut-off sequence fails
  // the checks below.
  auto at = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char b0 = at(0), b1 = at(1);
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  size_t len;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // E0 followed by less than A0 would encode a value below U+0800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 would begin the surrogates at U+D800.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 would already be U+110000.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if ((at(k) & 0xC0) != 0x80) return 0;
  return len;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
    } else if (size_t n = Utf8SequenceLength(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Only one byte is skipped, so a valid character right after a broken sequence survives: E2
      // 82 41 becomes two U+FFFD and "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    // The shift binds tighter than the or: U+00E9 gives C0 | 3 = C3, then 80 | 29 = A9.
    out += char(0xC0 | r >> 6);
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | r >> 12);
    out += char(0x80 | (r >> 6 & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | r >> 18);
    out += char(0x80 | (r >> 12 & 0x3F));
    out += char(0x80 | (r >> 6 & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

std::string OsErrorText(int errnum) {
  // Copied at once, since strerror may reuse its buffer on a later call.
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Unsigned, so that b >> 4 stays within 0 to 15 as an index into kHex for bytes above 0x7F
    // too.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t begin = s.find_first_not_of(kSpace);
  // Without this return, text of nothing but white space would make substr throw on npos.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string EscapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
      out += c;
    }
  }
  return out;
}

}  // namespace common
