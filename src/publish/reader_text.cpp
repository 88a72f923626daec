#include "publish/reader_text.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/text.h"
#include "parse/html_entities.h"
#include "publish/graphemes.h"

namespace publish {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool isAsciiAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Elements whose end or start separates words on a page.
bool separatesWords(std::string_view name) {
  static constexpr std::array<std::string_view, 20> kBlocks{"br", "p",  "div", "li", "ul", "ol", "tr",
                                                            "td", "th", "h1",  "h2", "h3", "h4", "h5",
                                                            "h6", "hr", "blockquote", "pre", "table", "section"};
  return std::find(kBlocks.begin(), kBlocks.end(), name) != kBlocks.end();
}

// The text of s with its markup removed; character references are left for decodeReferences.
std::string withoutMarkup(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t open = s.find('<', i);
    if (open == std::string_view::npos || open + 1 == s.size()) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, open - i));
    const char next = s[open + 1];
    if (s.substr(open, 4) == "<!--") {
      const std::size_t end = s.find("-->", open + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    // "x < y" and "a <3" are text, not markup.
    if (!isAsciiAlpha(next) && next != '/' && next != '!' && next != '?') {
      out += '<';
      i = open + 1;
      continue;
    }
    const std::size_t close = s.find('>', open);
    if (close == std::string_view::npos) break;  // an unfinished tag hides the rest, as in a browser
    std::size_t nameStart = open + 1 + (next == '/');
    std::size_t nameEnd = nameStart;
    while (nameEnd < close && std::isalnum(static_cast<unsigned char>(s[nameEnd]))) ++nameEnd;
    const std::string name = common::AsciiLower(s.substr(nameStart, nameEnd - nameStart));
    i = close + 1;
    if (next != '/' && (name == "script" || name == "style")) {
      const std::string lower = common::AsciiLower(s.substr(i));
      const std::size_t end = lower.find("</" + name);
      const std::size_t endClose = end == std::string::npos ? end : lower.find('>', end);
      i = endClose == std::string::npos ? s.size() : i + endClose + 1;
    } else if (separatesWords(name)) {
      out += ' ';
    }
  }
  return out;
}

// The character a numeric reference stands for; U+FFFD for none, as browsers read it.
char32_t referencedChar(std::string_view digits, bool hex) {
  char32_t code = 0;
  for (char d : digits) {
    const int v = std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : std::tolower(d) - 'a' + 10;
    code = code * (hex ? 16 : 10) + char32_t(v);
    if (code > 0x10FFFF) return 0xFFFD;
  }
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
  return code;
}

// "&name;", "&#NNN;" and "&#xHH;" decoded; an "&" that starts no known reference stays.
std::string decodeReferences(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t amp = s.find('&', i);
    out.append(s.substr(i, amp - i));
    if (amp == std::string_view::npos) break;
    i = amp + 1;
    const std::size_t semi = s.find(';', i);
    // The longest reference name has 31 characters.
    if (semi == std::string_view::npos || semi - i > 32 || semi == i) {
      out += '&';
      continue;
    }
    const std::string_view body = s.substr(i, semi - i);
    if (body[0] == '#') {
      const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
      const std::string_view digits = body.substr(hex ? 2 : 1);
      const bool valid = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char c) {
        return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
      });
      if (valid) {
        common::AppendUTF8(out, referencedChar(digits, hex));
        i = semi + 1;
        continue;
      }
    } else if (auto text = feeds::htmlEntity(body)) {
      out += *text;
      i = semi + 1;
      continue;
    }
    out += '&';
  }
  return out;
}

// The length of the character at s[i] when it is white space or a control character to
// drop (decoded text is valid UTF-8), else 0; space tells which.
std::size_t blankAt(std::string_view s, std::size_t i, bool& space) {
  const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = byte(i);
  space = true;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x20 || c == 0x7F) return space = false, 1;
  if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) return space = false, 2;  // C1 controls
  if (c == 0xC2 && byte(i + 1) == 0xA0) return 2;                                       // no-break space
  if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) <= 0x8A || byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9 ||
                                           byte(i + 2) == 0xAF))
    return 3;  // the typographic spaces, line and paragraph separators
  if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // ideographic space
  return 0;
}

std::string collapsed(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < s.size();) {
    bool space = false;
    if (std::size_t n = blankAt(s, i, space)) {
      pendingSpace |= space;
      i += n;
      continue;
    }
    if (pendingSpace && !out.empty()) out += ' ';
    pendingSpace = false;
    out += s[i++];
  }
  return out;
}

}  // namespace

std::string ReaderText(std::string_view html, std::size_t maxGraphemes) {
  std::string text = collapsed(decodeReferences(withoutMarkup(common::ToValidUTF8(html))));
  const std::size_t maxBytes = maxGraphemes * 10;
  if (text.size() <= maxGraphemes || (text.size() <= maxBytes && CountGraphemes(text) <= maxGraphemes)) return text;
  if (maxGraphemes == 0) return {};
  std::string cut(CutGraphemes(text, maxGraphemes - 1, maxBytes - kEllipsis.size()));
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + std::string(kEllipsis);
}

}  // namespace publish
