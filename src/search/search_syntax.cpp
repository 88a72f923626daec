/*
 * Turns the text typed into the search box into a type, a pattern and a TLD, and terms into LIKE
 * and text-search patterns. interpretSearch drives the parsing: parseSearchPrefix takes off the
 * prefix, then parseSearchTerm splits the rest for the types that look at domains. The pattern
 * keeps its typed case until likePattern lowers it. The functions need no call order and share
 * just constant tables and one locale.
 */
#include "search/search_syntax.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <utility>

#include "common/text.h"

namespace feeds {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Each prefix must be two lower-case bytes, since parseSearchPrefix compares it with the lowered
// first two bytes of the query.
constexpr std::array<std::pair<std::string_view, const char*>, 6> kPrefixes = {{
    {"a:", SearchAllExplicit},
    {"d:", SearchDomain},
    {"f:", SearchURL},
    {"t:", SearchTitle},
    {"s:", SearchDescription},
    {"i:", SearchItem},
}};

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Unicode lower case, so a term typed as "ÉCOLE" finds "école" the way the database's
// lower() of the column (C.UTF-8 or a full locale) sees it. Bytes that are not well-formed
// UTF-8 are kept as they are.
std::string lowerText(std::string_view s) {
  // Created once and kept for the life of the process. If the locale cannot be had, only ASCII
  // letters are lowered and other bytes are copied unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      out += char(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
      ++i;
      continue;
    }
    size_t n = common::Utf8SequenceLength(s, i);
    if (n == 0 || utf8 == locale_t(0)) {
      out += s[i];
      ++i;
      continue;
    }
    // The mask drops the lead byte's length bits. For "É" (C3 89), n is 2, so C3 & 1F gives 3, and
    // (3 << 6) | 9 gives U+00C9, which is lowered to U+00E9 and written as C3 A9.
    char32_t c = byte & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    appendUtf8(out, char32_t(towlower_l(wint_t(c), utf8)));
    i += n;
  }
  return out;
}

}  // namespace

SearchQuery parseSearchPrefix(std::string_view query) {
  std::string_view q = common::TrimSpace(query);
  if (q.size() >= 2) {
    std::string head = common::AsciiLower(q.substr(0, 2));
    for (const auto& [prefix, type] : kPrefixes)
      if (head == prefix) return {type, std::string(common::TrimSpace(q.substr(2)))};
  }
  return {SearchAll, std::string(q)};
}

SearchTerm parseSearchTerm(std::string_view text) {
  std::string_view t = common::TrimSpace(text);
  size_t dot = t.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == t.size()) return {std::string(t), ""};
  std::string tld = common::AsciiLower(t.substr(dot + 1));
  bool letters = tld.size() >= 2 && tld.size() <= 24;
  for (char c : tld) letters = letters && c >= 'a' && c <= 'z';
  if (!letters) return {std::string(t), ""};
  return {std::string(t.substr(0, dot)), std::move(tld)};
}

SearchFilter interpretSearch(std::string_view search) {
  SearchQuery q = parseSearchPrefix(search);
  SearchFilter f{std::move(q.Type), std::move(q.Pattern), ""};
  if (f.Type == SearchDomain || f.Type == SearchAll) {
    SearchTerm term = parseSearchTerm(f.Pattern);
    if (!term.TLD.empty()) {
      f.Pattern = std::move(term.Host);
      f.TLD = std::move(term.TLD);
    }
  }
  // Must follow the split above: renamed earlier, an "a:" term would be split too.
  if (f.Type == SearchAllExplicit) f.Type = SearchAll;
  return f;
}

std::string likePattern(std::string_view term) {
  std::string pattern = "%";
  pattern += lowerText(term);
  pattern += '%';
  return pattern;
}

std::string ToSearchQuery(std::string_view text) {
  std::string out;
  size_t at = 0;
  while ((at = text.find_first_not_of(kSpace, at)) != std::string_view::npos) {
    size_t end = text.find_first_of(kSpace, at);
    if (!out.empty()) out += " & ";
    out += text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // After the last word this is npos, from which the next search finds nothing, ending the loop.
    at = end;
  }
  return out;
}

}  // namespace feeds
