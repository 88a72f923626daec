#include "handle/handle.h"

#include <libpsl.h>
#include <openssl/sha.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/settings.h"
#include "common/text.h"

namespace handle {

namespace {

// Longest first label; handle labels must stay short enough to read.
constexpr size_t kMaxLabelBytes = 18;
// Shortest first label the PDS gives out; a shorter site name gets kShortNameSuffix.
constexpr size_t kMinLabelBytes = 3;
constexpr std::string_view kShortNameSuffix = "-news";
// Hex digits of the URL's hash that tell apart feeds whose names coincide.
constexpr size_t kHashDigits = 6;

constexpr std::array<std::string_view, 4> kSegmentAffixes = {"rss", "feed", "atom", "xml"};
// Tried once each in this order, extensions first: "/world/index.xml" loses ".xml" and then
// "/index", leaving "/world".
constexpr std::array<std::string_view, 8> kPathSuffixes = {".xml", ".rss", ".atom", ".json",
                                                           "/rss", "/feed", "/atom", "/index"};
constexpr std::array<std::string_view, 9> kSkippedPathWords = {"rss",     "feed",  "feeds",    "atom", "xml",
                                                               "default", "index", "services", "nyt"};
constexpr std::array<std::string_view, 8> kTwoPartSuffixes = {"co.uk", "com.au", "co.nz",  "co.jp",
                                                              "com.br", "co.in", "org.uk", "ac.uk"};
constexpr std::array<std::string_view, 9> kDroppedLastLabels = {"com", "org", "net", "io", "edu",
                                                                "gov", "uk",  "de",  "fr"};
constexpr std::array<std::string_view, 8> kSkippedHostLabels = {"www", "feeds",  "rss",    "feed",
                                                                "api", "cdn",    "static", "news"};

struct Abbreviation {
  std::string_view category;
  std::string_view abbreviation;
};
// Keys are compared with cleaned path words, so they must be lower case with hyphens.
constexpr std::array<Abbreviation, 10> kAbbreviations = {{
    {"science-and-environment", "sci-env"},
    {"entertainment-and-arts", "ent-arts"},
    {"science-environment", "sci-env"},
    {"entertainment-arts", "ent-arts"},
    {"technology", "tech"},
    {"business", "biz"},
    {"international", "intl"},
    {"environment", "env"},
    {"entertainment", "ent"},
    {"politics", "pol"},
}};

template <size_t N>
bool isOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The result is a view of s and lives no longer than the text behind it.
std::string_view trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Runs of "-" become one, which is what replacing "--" until none is left amounts to.
std::string collapseHyphens(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '-' || out.empty() || out.back() != '-') out += c;
  return out;
}

// Gives at least one piece, an empty one for empty input, and keeps empty pieces between
// separators.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + 1)
    pieces.push_back(s.substr(start, at - start));
  pieces.push_back(s.substr(start));
  return pieces;
}

struct HostAndPath {
  std::string host;  // without port, lower case
  std::string path;  // percent-decoded, lower case
};

// The parsed ranges point into url, so everything needed is copied out before returning. Gives
// nullopt when the text does not parse as a URI.
std::optional<HostAndPath> parseFeedURL(const std::string& url) {
  UriUriA uri{};
  const char* error = nullptr;
  if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &error) != URI_SUCCESS) return std::nullopt;
  HostAndPath out;
  if (uri.hostText.first) out.host = common::AsciiLower({uri.hostText.first, uri.hostText.afterLast});
  // The parser keeps the path as a list of segments without slashes, so the slashes are put back
  // here.
  std::string path = (uri.hostText.first || uri.absolutePath) ? "/" : "";
  for (const UriPathSegmentA* segment = uri.pathHead; segment; segment = segment->next) {
    if (segment != uri.pathHead) path += '/';
    path.append(segment->text.first, segment->text.afterLast);
  }
  if (!uri.pathHead && !uri.absolutePath) path.clear();
  uriFreeUriMembersA(&uri);
  // Decoding comes after joining, so an escaped slash splits a segment like a written one. It can
  // only shorten the text, hence the resize, and it precedes lowering so that escaped letters are
  // lowered too.
  const char* end = uriUnescapeInPlaceExA(path.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  path.resize(static_cast<size_t>(end - path.data()));
  out.path = common::AsciiLower(path);
  return out;
}

std::vector<std::string> pathWords(std::string_view path) {
  for (std::string_view suffix : kPathSuffixes)
    if (path.ends_with(suffix)) path.remove_suffix(suffix.size());
  std::vector<std::string> words;
  for (std::string_view piece : split(trim(path, '/'), '/')) {
    std::string word = cleanHandleSegment(piece);
    // Words are tested after cleaning, so "Feed.xml" is recognised as "feed" and skipped.
    if (!word.empty() && !isOneOf(word, kSkippedPathWords)) words.push_back(std::move(word));
  }
  return words;
}

// The public suffix list of the system (Debian's publicsuffix), or the library's own copy
// when that cannot be read; loaded once and never freed.
const psl_ctx_t* publicSuffixes() {
  static const psl_ctx_t* const list = psl_latest(nullptr);
  return list;
}

// The host's labels without its suffix. The short lists decide where they apply; any other
// host loses its public suffix, so every .blog or .ca site keeps a name of its own. A host
// that is a public suffix itself keeps all its labels.
std::vector<std::string_view> labelsBeforeSuffix(std::string_view host) {
  std::vector<std::string_view> labels = split(host, '.');
  if (labels.size() < 2) return labels;
  std::string lastTwo = std::string(labels[labels.size() - 2]) + "." + std::string(labels.back());
  if (isOneOf(lastTwo, kTwoPartSuffixes)) {
    labels.resize(labels.size() - 2);
  } else if (isOneOf(labels.back(), kDroppedLastLabels)) {
    labels.pop_back();
  } else {
    const std::string text(host);
    const char* suffix = psl_unregistrable_domain(publicSuffixes(), text.c_str());
    // The suffix points into text, and subtracting one more drops the dot: in "blog.example.ca" it
    // starts at 13, so the first 12 bytes, "blog.example", are split. The labels are cut from
    // host, not from text, because text is gone after the return.
    if (suffix && suffix != text.c_str()) labels = split(host.substr(0, size_t(suffix - text.c_str()) - 1), '.');
  }
  return labels;
}

struct SiteName {
  std::string main;  // the site's name
  std::string next;  // the meaningful label in front of it, if any
};

// Reads the labels from the right: "blog.example.com" gives main "example" and next "blog".
SiteName siteName(std::string_view host) {
  std::vector<std::string_view> labels = labelsBeforeSuffix(host);
  std::vector<std::string_view> meaningful;
  for (std::string_view label : labels)
    if (!label.empty() && !isOneOf(label, kSkippedHostLabels)) meaningful.push_back(label);
  SiteName name;
  if (!meaningful.empty()) {
    name.main = meaningful.back();
    if (meaningful.size() >= 2) name.next = meaningful[meaningful.size() - 2];
  } else if (!labels.empty()) {
    // With nothing but skipped labels, the last one still serves: "news.com" gives "news".
    name.main = labels.back();
  }
  if (name.main == "bbci") name.main = "bbc";
  return name;
}

// The last word is taken as the most specific. The result may still exceed the limit; the caller
// deals with that.
std::string firstLabel(const std::string& name, const std::vector<std::string>& words) {
  if (words.empty() || (words.size() == 1 && words.front() == "news")) return name;
  std::string_view category = words.back();
  // Abbreviates only when the full word does not fit: "bbc" with "technology" takes 14 bytes and
  // stays, while "bbc" with "science-and-environment" would take 27 and becomes "bbc-sci-env".
  if (name.size() + 1 + category.size() > kMaxLabelBytes) {
    auto entry = std::find_if(kAbbreviations.begin(), kAbbreviations.end(),
                              [&](const Abbreviation& a) { return a.category == category; });
    if (entry != kAbbreviations.end()) category = entry->abbreviation;
  }
  return name + "-" + std::string(category);
}

// Cut to at most limit bytes, without "-" at the ends or in runs.
std::string fitLabel(std::string_view label, size_t limit) {
  // Trimming follows the cut, because the cut itself can leave a hyphen at the end.
  return collapseHyphens(trim(label.substr(0, limit), '-'));
}

// The first hex digits of the text's SHA-256.
std::string hexHash(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, so kHashDigits must be even; 6 digits use the first 3 bytes.
  for (size_t i = 0; i < kHashDigits / 2; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string cleanHandleSegment(std::string_view s) {
  size_t dot = s.rfind('.');
  // Drops a file extension, but a dot in first place is not taken for one.
  if (dot != std::string_view::npos && dot != 0) s = s.substr(0, dot);
  std::string text = common::AsciiLower(s);
  for (std::string_view affix : kSegmentAffixes) {
    // A segment that is nothing but an affix is kept whole; pathWords() then drops it as a skipped
    // word. Only one affix is removed, the first in list order that matches: "newsfeed" becomes
    // "news".
    if (text.size() <= affix.size()) continue;
    if (text.ends_with(affix)) {
      text.resize(text.size() - affix.size());
      break;
    }
    if (text.starts_with(affix)) {
      text.erase(0, affix.size());
      break;
    }
  }
  std::string kept;
  for (char c : text) {
    // Separators become hyphens and other bytes are dropped, so "arts & culture" passes through
    // "arts--culture" before the hyphens are collapsed.
    if (c == '_' || c == ' ') c = '-';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') kept += c;
  }
  return std::string(trim(collapseHyphens(kept), '-'));
}

std::string DeriveHandleFromFeed(std::string_view feedURL) { return DeriveHandleVariant(feedURL, 0); }

std::string DeriveHandleVariant(std::string_view feedURL, int variant) {
  std::string url(feedURL);
  if (url.find("://") == std::string::npos) url = "https://" + url;
  std::optional<HostAndPath> parts = parseFeedURL(url);
  if (!parts) return {};
  const SiteName name = siteName(parts->host);
  std::string label = firstLabel(name.main, pathWords(parts->path));
  if (label.size() > kMaxLabelBytes) label = name.main.substr(0, kMaxLabelBytes);
  label = fitLabel(label, kMaxLabelBytes);
  if (label.size() < kMinLabelBytes) label = fitLabel(label + std::string(kShortNameSuffix), kMaxLabelBytes);
  if (variant == 1) {
    if (name.next.empty()) return {};
    const std::string joined = fitLabel(name.main + "-" + name.next, kMaxLabelBytes);
    if (joined == label) return {};
    label = joined;
  } else if (variant >= 2) {
    // The URL without its scheme, so a URL written without one gets the same variants.
    const size_t scheme = feedURL.find("://");
    std::string hashed(scheme == std::string_view::npos ? feedURL : feedURL.substr(scheme + 3));
    if (variant > 2) hashed += "#" + std::to_string(variant - 2);
    label = fitLabel(label, kMaxLabelBytes - kHashDigits - 1) + "-" + hexHash(hashed);
  }
  return label + "." + common::Settings::Get().serviceDomain;
}

}  // namespace handle
