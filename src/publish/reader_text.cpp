#include "publish/reader_text.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/text.h"
#include "feeds/html_entities.h"

namespace publish {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// The longest name in the HTML5 table is 31 characters.
constexpr std::size_t kMaxEntityName = 32;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Numeric references to 0x80-0x9F mean Windows-1252, as browsers read them.
constexpr std::array<char32_t, 32> kWindows1252 = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// The reference at text[at] ("&...;"): its characters and its length; none when it is not one.
std::optional<std::pair<std::string, std::size_t>> reference(std::string_view text, std::size_t at) {
  std::size_t semicolon = text.find(';', at + 1);
  if (semicolon == std::string_view::npos || semicolon - at - 1 > kMaxEntityName) return std::nullopt;
  std::string_view body = text.substr(at + 1, semicolon - at - 1);
  const std::size_t length = semicolon - at + 1;
  if (!body.starts_with('#')) {
    auto named = feeds::htmlEntity(body);
    if (!named) return std::nullopt;
    return std::pair{std::string(*named), length};
  }
  body.remove_prefix(1);
  int base = 10;
  if (body.starts_with('x') || body.starts_with('X')) {
    base = 16;
    body.remove_prefix(1);
  }
  std::uint32_t cp = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), cp, base);
  if (body.empty() || end != body.data() + body.size()) return std::nullopt;
  if (ec != std::errc() || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp >= 0x80 && cp <= 0x9F) cp = kWindows1252[cp - 0x80];
  std::string out;
  appendUTF8(out, cp);
  return std::pair{std::move(out), length};
}

// Elements whose tags separate words; any other tag joins the text on either side.
bool separates(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kBlocks = {
      "address", "article", "aside", "blockquote", "br", "dd",    "div", "dl", "dt", "figcaption", "footer",
      "h1",      "h2",      "h3",    "h4",         "h5", "h6",    "hr",  "li", "p",  "td",         "tr"};
  for (std::string_view block : kBlocks)
    if (name == block) return true;
  return false;
}

// The text outside markup, references decoded; tags that separate words leave a space.
std::string textOf(std::string_view html) {
  const std::string lower = common::AsciiLower(html);  // where script and style contents end
  std::string out;
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '&') {
      if (auto ref = reference(html, i)) {
        out += ref->first;
        i += ref->second;
        continue;
      }
    } else if (c == '<' && i + 1 < html.size()) {
      if (html.substr(i, 4) == "<!--") {
        std::size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      const char next = html[i + 1];
      if (isAsciiLetter(next) || next == '/' || next == '!' || next == '?') {
        std::size_t end = html.find('>', i);
        if (end == std::string_view::npos) end = html.size();
        std::string_view tag = html.substr(i + 1, end - i - 1);
        const bool closing = tag.starts_with('/');
        if (closing) tag.remove_prefix(1);
        std::size_t nameEnd = 0;
        while (nameEnd < tag.size() && (isAsciiLetter(tag[nameEnd]) || (tag[nameEnd] >= '0' && tag[nameEnd] <= '9')))
          ++nameEnd;
        const std::string name = common::AsciiLower(tag.substr(0, nameEnd));
        i = end == html.size() ? end : end + 1;
        if (!closing && (name == "script" || name == "style")) {
          std::size_t close = lower.find("</" + name, i);
          i = close == std::string::npos ? html.size() : close;
          continue;
        }
        if (separates(name)) out += ' ';
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// White space runs as one space, control characters dropped, no space at either end.
std::string collapsed(std::string_view text) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool nbsp = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0;
    const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\f' || nbsp) {
      space = !out.empty();
      if (nbsp) ++i;
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) continue;
    if (c1) {
      ++i;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += text[i];
  }
  return out;
}

struct CloseBreaks {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
struct CloseText {
  void operator()(UText* text) const { utext_close(text); }
};

// The byte offsets that end each grapheme cluster of the UTF-8 text, in order.
std::vector<std::size_t> graphemeEnds(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, CloseText> ut(utext_openUTF8(nullptr, text.data(), std::int64_t(text.size()), &status));
  std::unique_ptr<UBreakIterator, CloseBreaks> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), ut.get(), &status);
  std::vector<std::size_t> ends;
  if (U_FAILURE(status)) {  // without ICU's break rules every code point counts as one
    for (std::size_t i = 1; i <= text.size(); ++i)
      if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ends.push_back(i);
    return ends;
  }
  for (std::int32_t end = ubrk_next(breaks.get()); end != UBRK_DONE; end = ubrk_next(breaks.get()))
    ends.push_back(std::size_t(end));
  return ends;
}

}  // namespace

std::string ReaderText(std::string_view html, std::size_t maxGraphemes, std::size_t maxBytes) {
  std::string text = collapsed(textOf(html));
  const std::vector<std::size_t> ends = graphemeEnds(text);
  if (ends.size() <= maxGraphemes && text.size() <= maxBytes) return text;
  if (maxGraphemes == 0 || maxBytes < kEllipsis.size()) return {};
  // The longest run of whole characters that leaves room for the ellipsis under both limits.
  std::size_t keep = 0;
  for (std::size_t n = 0; n < ends.size() && n + 1 < maxGraphemes && ends[n] + kEllipsis.size() <= maxBytes; ++n)
    keep = ends[n];
  text.resize(keep);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text + std::string(kEllipsis);
}

}  // namespace publish
