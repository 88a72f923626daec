#include "urls/url.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <utility>
#include <vector>


namespace urls {

namespace {

std::string_view withoutPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that browsers and Go's net/url take in a path, query or fragment although RFC 3986
// does not allow them there.
bool isLenientByte(unsigned char c) {
  return c >= 0x80 || std::string_view(" \"<>[]\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

// Length of the leading "scheme:" of a reference, 0 without one.
size_t schemeEnd(std::string_view text) {
  if (text.empty() || !isLetter(text[0])) return 0;
  size_t i = 1;
  while (i < text.size() && (isLetter(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) ++i;
  return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

// The reference with the lenient bytes after its authority written as %XX, so that links
// real pages use parse as they do in browsers. A stray "%" in the query and a second "#"
// are escaped too, as Go's net/url takes them; control bytes and a stray "%" in the path
// or fragment stay and still make the text fail. The host is left alone.
std::string escapeLenientBytes(std::string_view text) {
  size_t start = schemeEnd(text);
  if (text.substr(start).starts_with("//")) start = std::min(text.find_first_of("/?#", start + 2), text.size());
  std::string out(text.substr(0, start));
  enum class Part { path, query, fragment } part = Part::path;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    bool strayPercent = c == '%' && !(i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]));
    if (isLenientByte(static_cast<unsigned char>(c)) || (part == Part::query && strayPercent) ||
        (part == Part::fragment && c == '#')) {
      constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[static_cast<unsigned char>(c) & 0xF];
      continue;
    }
    if (c == '#') part = Part::fragment;
    else if (c == '?' && part == Part::path) part = Part::query;
    out += c;
  }
  return out;
}

// The query of a reference as it was written: between the first "?" and the first "#".
std::string_view rawQuery(std::string_view text) {
  text = text.substr(0, text.find('#'));
  size_t mark = text.find('?');
  return mark == std::string_view::npos ? std::string_view() : text.substr(mark + 1);
}

// A parsed URI reference that frees what the parser allocated. It parses the escaped form
// of the text and remembers the query as written.
struct ParsedUri {
  std::string text;
  std::string_view query;
  UriUriA uri{};
  bool ok = false;

  explicit ParsedUri(std::string_view written) : text(escapeLenientBytes(written)), query(rawQuery(written)) {
    const char* error = nullptr;
    ok = uriParseSingleUriExA(&uri, text.c_str(), text.c_str() + text.size(), &error) == URI_SUCCESS;
  }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() {
    if (ok) uriFreeUriMembersA(&uri);
  }
};

bool isEmpty(const UriTextRangeA& range) { return range.first == range.afterLast; }

// The reference's host and port as written ("example.com:8080", "[::1]:80"); empty
// without an authority.
std::string_view hostWithPort(const UriUriA& uri) {
  if (!uri.hostText.first) return {};
  const char* begin = uri.hostText.first;
  const char* end = uri.hostText.afterLast;
  if (uri.hostData.ip6 || uri.hostData.ipFuture.first) {  // the brackets lie outside hostText
    --begin;
    ++end;
  }
  if (uri.portText.first) end = uri.portText.afterLast;
  return {begin, static_cast<size_t>(end - begin)};
}

// Writes a resolved URI the way the rest of the service expects links to look: scheme in
// lower case, an IPv6 host as it was written rather than in uriparser's expanded form.
std::string toText(UriUriA& uri) {
  UriIp6* ip6 = std::exchange(uri.hostData.ip6, nullptr);
  if (ip6) uri.hostData.ipFuture = uri.hostText;
  int length = 0;
  std::string text;
  if (uriToStringCharsRequiredA(&uri, &length) == URI_SUCCESS) {
    text.resize(static_cast<size_t>(length) + 1);
    if (uriToStringA(text.data(), &uri, length + 1, nullptr) == URI_SUCCESS) text.resize(static_cast<size_t>(length));
    else text.clear();
  }
  if (ip6) uri.hostData.ipFuture = {nullptr, nullptr};
  uri.hostData.ip6 = ip6;
  size_t schemeLength = static_cast<size_t>(uri.scheme.afterLast - uri.scheme.first);
  std::transform(text.begin(), text.begin() + std::min(schemeLength, text.size()), text.begin(), toLower);
  return text;
}

}  // namespace

std::string normalizeURL(std::string_view rawURL) {
  std::string_view rest = rawURL.starts_with("https://") ? withoutPrefix(rawURL, "https://")
                                                         : withoutPrefix(rawURL, "http://");
  return std::string(withoutPrefix(rest, "www."));
}

std::string normalizeHost(std::string_view host) { return std::string(withoutPrefix(host, "www.")); }

std::string makeAbsoluteURL(std::string_view href, std::string_view baseURL) {
  ParsedUri base(baseURL);
  ParsedUri ref(href);
  if (!base.ok || !ref.ok) return std::string(href);
  UriUriA resolved{};
  if (uriAddBaseUriExA(&resolved, &ref.uri, &base.uri, URI_RESOLVE_STRICTLY) != URI_SUCCESS) return std::string(href);
  // A reference of nothing but an empty fragment names the base page itself, fragment
  // included; an empty fragment is never written.
  const UriUriA& r = ref.uri;
  bool bare = !r.scheme.first && !r.hostText.first && !r.pathHead && !r.absolutePath && !r.query.first;
  if (bare && isEmpty(r.fragment)) resolved.fragment = base.uri.fragment;
  if (isEmpty(resolved.fragment)) resolved.fragment = {nullptr, nullptr};
  // The query goes out as it was written, the way Go's net/url prints it, rather than in
  // the escaped form the parser needed; it comes from the base exactly when the reference
  // is bare.
  std::string_view query = bare ? base.query : ref.query;
  if (resolved.query.first) resolved.query = {query.data(), query.data() + query.size()};
  std::string text = toText(resolved);
  uriFreeUriMembersA(&resolved);
  return text.empty() ? std::string(href) : text;
}

bool shouldCrawl(std::string_view link, std::string_view baseURL) {
  ParsedUri linkUri(link);
  ParsedUri baseUri(baseURL);
  return linkUri.ok && baseUri.ok && hostWithPort(linkUri.uri) == hostWithPort(baseUri.uri);
}

}  // namespace urls
