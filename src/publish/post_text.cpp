/*
 * Turns feed tags into hashtags with facets measured in bytes, and finds URLs in running text.
 * formatTagsForPost gets each candidate from toCamelCaseTag, tries it on a copy of the text and
 * keeps the copy once the tag has passed each check, so text and facets stay in step. Case mapping
 * decodes and re-encodes whole characters, while tag separators and URL ends are ASCII and can be
 * matched byte by byte.
 */
#include "publish/post_text.h"

#include <locale.h>

#include <cctype>
#include <cwctype>
#include <set>
#include <utility>

#include "common/text.h"
#include "parse/trim.h"
#include "publish/graphemes.h"

namespace publish {

namespace {

constexpr std::size_t kMaxHashtags = 5;
constexpr std::size_t kMaxTagGraphemes = 64;
constexpr std::size_t kMaxTagBytes = 640;
constexpr char32_t kReplacement = 0xFFFD;

// The next character of s at i, advancing i; a byte that starts no valid UTF-8 sequence
// reads as U+FFFD on its own, so the result is always valid UTF-8.
char32_t nextChar(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Bytes 0x80 to 0xC1 get length 0: a continuation byte cannot start a character, and 0xC0 or
  // 0xC1 could only start an overlong form.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  char32_t r = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
  if (len == 0 || c > 0xF4 || i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    r = r << 6 | (byte(i + k) & 0x3F);
  }
  // Bytes may fit the pattern and still encode no character: E0 80 AF decodes to 0x2F, which is
  // below 0x800 and so refused as overlong.
  bool overlong = (len == 3 && r < 0x800) || (len == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return r;
}

// Case mapping of every script, whatever the process's own locale is.
char32_t mapCase(char32_t r, bool upper) {
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  // Without that locale only ASCII letters change case, and other characters pass unchanged.
  if (!unicode) return r < 0x80 ? char32_t(upper ? std::toupper(int(r)) : std::tolower(int(r))) : r;
  return char32_t(upper ? towupper_l(wint_t(r), unicode) : towlower_l(wint_t(r), unicode));
}

// The word lower-cased, or with its first character upper-cased and the rest lower-cased.
std::string recase(std::string_view word, bool capitalize) {
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    bool first = i == 0;
    common::AppendUTF8(out, mapCase(nextChar(word, i), capitalize && first));
  }
  return out;
}

bool isTagSeparator(char c) { return c == ' ' || c == '-' || c == '_'; }

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Characters that end a URL in running text.
bool endsURL(char c) { return isAsciiSpace(c) || c == '<' || c == '>' || c == '"' || c == '\'' || c == ')'; }

}  // namespace

TagText formatTagsForPost(const std::vector<std::string>& tags, std::string_view lead) {
  TagText out{.Text = std::string(lead), .Facets = {}};
  std::set<std::string> seen;
  for (const auto& tag : tags) {
    if (out.Facets.size() == kMaxHashtags) break;
    std::string hashtag = toCamelCaseTag(tag);
    if (hashtag.empty() || hashtag.size() > kMaxTagBytes || CountGraphemes(hashtag) > kMaxTagGraphemes) continue;
    std::string text = out.Text;
    if (!text.empty()) text += out.Facets.empty() ? '\n' : ' ';
    const int64_t start = int64_t(text.size());
    text += '#' + hashtag;
    // A tag that does not fit is skipped without ending the loop, as a shorter one later may still
    // fit.
    if (text.size() > kMaxPostBytes || CountGraphemes(text) > kMaxPostGraphemes) continue;
    // Tested last, so only a tag that gets into the text blocks its other spellings.
    if (!seen.insert(recase(hashtag, false)).second) continue;
    out.Text = std::move(text);
    // The facet covers the "#" too: with the lead "Hi" and the tag "news", start is 3 (two letters
    // and the line break) and the end is 3 + 1 + 4 = 8.
    out.Facets.push_back(BskyFacet{
        .Index = {.ByteStart = start, .ByteEnd = start + 1 + int64_t(hashtag.size())},
        .Features = {BskyFeature{.Type = "app.bsky.richtext.facet#tag", .Tag = hashtag}},
    });
  }
  return out;
}

std::string toCamelCaseTag(std::string_view tag) {
  std::string_view rest = feeds::trimSpace(tag);
  if (rest.starts_with('#')) rest.remove_prefix(1);
  std::string out;
  bool firstWord = true;
  for (std::size_t i = 0; i < rest.size();) {
    if (isTagSeparator(rest[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < rest.size() && !isTagSeparator(rest[end])) ++end;
    // Capitals inside a word are lost: "openSource news" gives "opensourceNews".
    out += recase(rest.substr(i, end - i), !firstWord);
    firstWord = false;
    i = end;
  }
  return out;
}

std::vector<std::string> extractURLs(std::string_view text) {
  std::vector<std::string> urls;
  for (std::size_t i = 0; (i = text.find("http", i)) != std::string_view::npos;) {
    std::size_t body = i + 4;
    if (body < text.size() && text[body] == 's') ++body;
    if (text.substr(body, 3) != "://") {
      ++i;
      continue;
    }
    body += 3;
    std::size_t end = body;
    while (end < text.size() && !endsURL(text[end])) ++end;
    if (end == body) {
      ++i;
      continue;
    }
    std::string_view url = text.substr(i, end - i);
    // Never empties the URL: its scheme ends in "/".
    while (std::string_view(".,;:!?").find(url.back()) != std::string_view::npos) url.remove_suffix(1);
    urls.emplace_back(url);
    // The search goes on behind the whole run, so a URL inside another one's path or query is not
    // listed by itself.
    i = end;
  }
  return urls;
}

}  // namespace publish
