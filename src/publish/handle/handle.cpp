/*
 * Turns a feed URL into a handle by pure text work, with no network or database access. The URL is
 * split into host and path; the host gives one site name, the path gives a list of topic words,
 * and the name joined with the last word becomes the first label, capped in length. The word
 * tables steer these steps and are compared with lower-cased text, so their entries must be lower
 * case. Changing a table or the order of the steps changes the handles derived for URLs already in
 * use.
 */
#include "publish/handle/handle.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/settings.h"

namespace publish {

namespace {

// Longest first label; handle labels must stay short enough to read.
constexpr size_t kMaxLabelBytes = 18;

constexpr std::array<std::string_view, 4> kSegmentAffixes = {"rss", "feed", "atom", "xml"};
// Tried once each in this order, so several can come off one path: "/world/feed.xml" loses ".xml"
// and then "/feed", leaving "/world". The extensions must stay ahead of the slash entries for
// that.
constexpr std::array<std::string_view, 8> kPathSuffixes = {".xml", ".rss", ".atom", ".json",
                                                           "/rss", "/feed", "/atom", "/index"};
constexpr std::array<std::string_view, 9> kSkippedPathWords = {"rss",     "feed",  "feeds",    "atom", "xml",
                                                               "default", "index", "services", "nyt"};
// Looked up before kDroppedLastLabels, so that "co" does not remain as a label when "uk" is
// removed.
constexpr std::array<std::string_view, 8> kTwoPartSuffixes = {"co.uk", "com.au", "co.nz",  "co.jp",
                                                              "com.br", "co.in", "org.uk", "ac.uk"};
constexpr std::array<std::string_view, 9> kDroppedLastLabels = {"com", "org", "net", "io", "edu",
                                                                "gov", "uk",  "de",  "fr"};
constexpr std::array<std::string_view, 8> kSkippedHostLabels = {"www", "feeds",  "rss",    "feed",
                                                                "api", "cdn",    "static", "news"};

// The category must equal the whole topic word, so the order of the entries has no effect.
struct Abbreviation {
  std::string_view category;
  std::string_view abbreviation;
};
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

// Changes ASCII letters only and ignores the locale; bytes of multi-byte characters pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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

// The pieces point into s, which must outlive them. An empty s gives one empty piece, and
// neighbouring separators give empty pieces that the callers skip.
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

std::optional<HostAndPath> parseFeedURL(const std::string& url) {
  UriUriA uri{};
  const char* error = nullptr;
  if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &error) != URI_SUCCESS) return std::nullopt;
  HostAndPath out;
  // The parser's ranges point into url, so the text is copied out. A URL without a host leaves
  // first null.
  if (uri.hostText.first) out.host = lower({uri.hostText.first, uri.hostText.afterLast});
  // Path segments come without their slashes, so the leading one is restored here and the inner
  // ones in the loop.
  std::string path = (uri.hostText.first || uri.absolutePath) ? "/" : "";
  for (const UriPathSegmentA* segment = uri.pathHead; segment; segment = segment->next) {
    if (segment != uri.pathHead) path += '/';
    path.append(segment->text.first, segment->text.afterLast);
  }
  if (!uri.pathHead && !uri.absolutePath) path.clear();
  // Releases the segment list, so it has to come after the loop that walks it.
  uriFreeUriMembersA(&uri);
  // Decoding follows the joining, so an encoded slash separates words like a plain one. Decoding
  // never lengthens the text; the returned end gives the new size. A plus sign is not turned into
  // a space.
  const char* end = uriUnescapeInPlaceExA(path.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  path.resize(static_cast<size_t>(end - path.data()));
  out.path = lower(path);
  return out;
}

// Words keep their path order, which firstLabel relies on. "/sport/football/rss.xml" is first cut
// to "/sport/football" and gives "sport" and "football".
std::vector<std::string> pathWords(std::string_view path) {
  for (std::string_view suffix : kPathSuffixes)
    if (path.ends_with(suffix)) path.remove_suffix(suffix.size());
  std::vector<std::string> words;
  for (std::string_view piece : split(trim(path, '/'), '/')) {
    std::string word = cleanHandleSegment(piece);
    if (!word.empty() && !isOneOf(word, kSkippedPathWords)) words.push_back(std::move(word));
  }
  return words;
}

// The labels "feeds", "example", "co" and "uk" lose the last two as a pair, and the search from
// the right then finds "example".
std::string mainName(std::string_view host) {
  std::vector<std::string_view> labels = split(host, '.');
  if (labels.size() >= 2) {
    std::string lastTwo = std::string(labels[labels.size() - 2]) + "." + std::string(labels.back());
    if (isOneOf(lastTwo, kTwoPartSuffixes)) labels.resize(labels.size() - 2);
    else if (isOneOf(labels.back(), kDroppedLastLabels)) labels.pop_back();
  }
  auto meaningful = std::find_if(labels.rbegin(), labels.rend(), [](std::string_view label) {
    return !label.empty() && !isOneOf(label, kSkippedHostLabels);
  });
  // When every remaining label is on the skip list the rightmost one is used after all: "rss" and
  // "org" give "rss". A host that is nothing but a two-part suffix leaves no labels and gives an
  // empty name.
  std::string name = meaningful != labels.rend() ? std::string(*meaningful)
                     : labels.empty()            ? std::string()
                                                 : std::string(labels.back());
  return name == "bbci" ? "bbc" : name;
}

std::string firstLabel(const std::string& name, const std::vector<std::string>& words) {
  // A lone "news" says nothing about the topic, so the site name stands alone. After other words
  // "news" is still used.
  if (words.empty() || (words.size() == 1 && words.front() == "news")) return name;
  std::string_view category = words.back();
  // The added 1 is the hyphen. "example" with "technology" makes 7 + 1 + 10 = 18 bytes and stays
  // whole; with "environment" it makes 19 and becomes "example-env". The result can still be too
  // long, which DeriveHandleFromFeed handles.
  if (name.size() + 1 + category.size() > kMaxLabelBytes) {
    auto entry = std::find_if(kAbbreviations.begin(), kAbbreviations.end(),
                              [&](const Abbreviation& a) { return a.category == category; });
    if (entry != kAbbreviations.end()) category = entry->abbreviation;
  }
  return name + "-" + std::string(category);
}

}  // namespace

std::string cleanHandleSegment(std::string_view s) {
  // Cuts the extension at the last dot. A dot in first place does not count as one, as that would
  // leave nothing.
  size_t dot = s.rfind('.');
  if (dot != std::string_view::npos && dot != 0) s = s.substr(0, dot);
  std::string text = lower(s);
  for (std::string_view affix : kSegmentAffixes) {
    // A word that is exactly an affix is not emptied; "rss" stays "rss" and pathWords then drops
    // it by its skip list.
    if (text.size() <= affix.size()) continue;
    // At most one affix is removed, with the end tried before the start. "world-rss" becomes
    // "world-", whose hyphen the final trim takes off.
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
    if (c == '_' || c == ' ') c = '-';
    // Other characters are dropped without a replacement, so "top.stories" becomes "topstories"
    // while "top_stories" becomes "top-stories".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') kept += c;
  }
  // trim returns a view into the temporary from collapseHyphens, so the copy must be made within
  // this statement.
  return std::string(trim(collapseHyphens(kept), '-'));
}

std::string DeriveHandleFromFeed(std::string_view feedURL) {
  std::string url(feedURL);
  // Without a scheme the parser would not recognise the leading host name as a host.
  if (url.find("://") == std::string::npos) url = "https://" + url;
  std::optional<HostAndPath> parts = parseFeedURL(url);
  if (!parts) return {};
  std::string name = mainName(parts->host);
  std::string label = firstLabel(name, pathWords(parts->path));
  // A label still too long loses its topic entirely; the site name alone is used, cut to 18 bytes.
  if (label.size() > kMaxLabelBytes) label = name.substr(0, kMaxLabelBytes);
  // Trimming comes after the cut, which may end on a hyphen. It also removes the leading hyphen
  // left when the host gave no name.
  return collapseHyphens(trim(label, '-')) + "." + common::Settings::Get().serviceDomain;
}

}  // namespace publish
