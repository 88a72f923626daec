/*
 * Splits a feed's language field at commas, semicolons, spaces and tabs, and turns each piece into
 * a language tag in its usual case or drops it. Repeats are looked for among the normalized tags,
 * not the raw pieces, which is what makes "en_us" and "EN-us" one entry. Nothing is kept between
 * calls, and bad input shows as a shorter or empty list.
 */
#include "publish/post_langs.h"

#include <algorithm>
#include <cctype>

namespace publish {

namespace {

constexpr std::size_t kMaxLangs = 3;

bool allOf(std::string_view s, int (*is)(int)) {
  return std::all_of(s.begin(), s.end(), [is](char c) { return is(static_cast<unsigned char>(c)) != 0; });
}

// One tag in its usual case (language lower, script title, region upper), or empty when it
// is not a language, then an optional script, region and variants.
std::string normalizedTag(std::string_view raw) {
  std::string out;
  enum { Script, Region, Variant } next = Script;
  std::size_t start = 0;
  // start may equal the size once, so an empty input or a closing separator yields an empty part
  // and the tag is refused: "en-" is read as "en" and then "".
  for (bool first = true; start <= raw.size(); first = false) {
    std::size_t end = std::min(raw.find_first_of("-_", start), raw.size());
    std::string part(raw.substr(start, end - start));
    start = end + 1;
    if (part.empty() || !allOf(part, isalnum)) return {};
    for (char& c : part) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (first) {
      if (part.size() < 2 || part.size() > 3 || !allOf(part, isalpha)) return {};
    } else if (next == Script && part.size() == 4 && allOf(part, isalpha)) {
      part[0] = char(std::toupper(static_cast<unsigned char>(part[0])));
      next = Region;
    } else if (next != Variant && ((part.size() == 2 && allOf(part, isalpha)) || (part.size() == 3 && allOf(part, isdigit)))) {
      for (char& c : part) c = char(std::toupper(static_cast<unsigned char>(c)));
      next = Variant;
    } else if ((part.size() >= 5 && part.size() <= 8) ||
               (part.size() == 4 && std::isdigit(static_cast<unsigned char>(part[0])))) {
      next = Variant;
    } else {
      return {};
    }
    if (!out.empty()) out += '-';
    out += part;
  }
  return out;
}

}  // namespace

std::vector<std::string> PostLanguages(std::string_view feedLanguage) {
  std::vector<std::string> langs;
  std::size_t start = 0;
  while (langs.size() < kMaxLangs && start < feedLanguage.size()) {
    std::size_t end = std::min(feedLanguage.find_first_of(",; \t", start), feedLanguage.size());
    std::string tag = normalizedTag(feedLanguage.substr(start, end - start));
    start = end + 1;
    if (!tag.empty() && std::find(langs.begin(), langs.end(), tag) == langs.end()) langs.push_back(std::move(tag));
  }
  return langs;
}

}  // namespace publish
