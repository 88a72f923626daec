#include <optional>
#include <string>
#include <string_view>

#include "recognize/html.h"

namespace recognize {

namespace {

constexpr std::string_view kAtom = "http://www.w3.org/2005/Atom";
constexpr std::string_view kAtom03 = "http://purl.org/atom/ns#";
constexpr std::string_view kRSS10 = "http://purl.org/rss/1.0/";
constexpr std::string_view kRSS090 = "http://my.netscape.com/rdf/simple/0.9/";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The root element's start tag ("<name ...>" without the brackets): after the XML
// declaration, processing instructions, comments, a DOCTYPE and any stray text before them.
std::optional<std::string_view> rootTag(std::string_view s) {
  size_t i = 0;
  auto skipPast = [&](std::string_view marker) {
    size_t end = s.find(marker, i);
    i = end == std::string_view::npos ? s.size() : end + marker.size();
  };
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) return std::nullopt;
    i = lt;
    std::string_view rest = s.substr(i);
    if (rest.starts_with("<?")) {
      skipPast("?>");
    } else if (rest.starts_with("<!--")) {
      skipPast("-->");
    } else if (rest.starts_with("<!")) {  // DOCTYPE, with an internal subset in brackets
      int depth = 0;
      for (++i; i < s.size() && !(s[i] == '>' && depth == 0); ++i)
        depth += s[i] == '[' ? 1 : s[i] == ']' ? -1 : 0;
      ++i;
    } else if (rest.size() > 1 && isNameChar(rest[1]) && rest[1] != '-' && rest[1] != '.') {
      size_t end = rest.find('>');
      return rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// The value of an attribute in a start tag, or nothing.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    if (at == 0 || !isSpace(tag[at - 1])) continue;
    size_t i = at + name.size();
    while (i < tag.size() && isSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    for (++i; i < tag.size() && isSpace(tag[i]);) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    size_t end = tag.find(tag[i], i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(i + 1, end - i - 1);
  }
  return std::nullopt;
}

// The ASCII characters of the start of a UTF-16 body with a byte order mark, enough to find
// its root element; empty for any other body.
std::string narrowUTF16(std::string_view body) {
  bool little = body.starts_with("\xFF\xFE"), big = body.starts_with("\xFE\xFF");
  if (!little && !big) return {};
  std::string narrow;
  for (size_t i = 2; i + 1 < body.size() && i < 8192; i += 2) narrow.push_back(body[little ? i : i + 1]);
  return narrow;
}

}  // namespace

std::string detectFeedType(std::string_view body) {
  std::string narrow = narrowUTF16(body);
  if (!narrow.empty()) body = narrow;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::string_view text = trimmed(body);
  if (text.starts_with('{')) return text.find("jsonfeed.org") != std::string_view::npos ? "json" : "unknown";
  auto tag = rootTag(text);
  if (!tag) return "unknown";
  size_t nameEnd = 0;
  while (nameEnd < tag->size() && isNameChar((*tag)[nameEnd])) ++nameEnd;
  std::string_view name = tag->substr(0, nameEnd);
  size_t colon = name.rfind(':');
  std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  if (local == "rss") return "rss";  // RSS 0.9x and 2.0
  // RSS 1.0 and 0.90: an RDF root that declares their namespace.
  if (local == "RDF" && (tag->find(kRSS10) != std::string_view::npos || tag->find(kRSS090) != std::string_view::npos))
    return "rss";
  if (local == "feed") return "atom";
  if (local == "entry") {  // a lone Atom entry
    std::string prefix(colon == std::string_view::npos ? std::string_view() : name.substr(0, colon));
    auto ns = attribute(*tag, prefix.empty() ? "xmlns" : "xmlns:" + prefix);
    if (ns && (*ns == kAtom || *ns == kAtom03)) return "atom";
  }
  return "unknown";
}

}  // namespace recognize
