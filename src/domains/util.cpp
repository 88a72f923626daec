/*
 * Cuts, joins and compares host names and URLs as text, with uriparser doing the work where a link
 * must be resolved or its host found. makeAbsoluteURL and shouldCrawl first parse both arguments
 * into ParsedUri objects; makeAbsoluteURL then resolves one against the other and has toText write
 * the result. Input that does not parse is no error: the link comes back unchanged, or the answer
 * is false.
 */
#include "domains/util.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/settings.h"

namespace domains {

namespace {

std::string_view withoutPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// A parsed URI reference that frees what the parser allocated.
struct ParsedUri {
  // The ranges in here point into the text given to the constructor, so that text must outlive
  // this object.
  UriUriA uri{};
  bool ok = false;

  explicit ParsedUri(std::string_view text) {
    const char* first = text.empty() ? "" : text.data();  // uriparser takes a null start as an error
    const char* error = nullptr;
    ok = uriParseSingleUriExA(&uri, first, first + text.size(), &error) == URI_SUCCESS;
  }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() {
    if (ok) uriFreeUriMembersA(&uri);
  }
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
  // uriparser writes ipFuture's text in brackets as it stands, so the address poses as one while
  // the text is made. Both fields are put back below because the caller still frees this URI, ip6
  // included.
  UriIp6* ip6 = std::exchange(uri.hostData.ip6, nullptr);
  if (ip6) uri.hostData.ipFuture = uri.hostText;
  int length = 0;
  std::string text;
  if (uriToStringCharsRequiredA(&uri, &length) == URI_SUCCESS) {
    // The length leaves out the terminating zero that uriToStringA also writes: 13 characters need
    // 14, and the second resize cuts the zero off.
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

std::string reverseHost(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t dot; (dot = text.find('.', start)) != std::string_view::npos; start = dot + 1)
    pieces.push_back(text.substr(start, dot - start));
  // The piece after the last dot counts even when empty: "a.b." becomes ".b.a".
  pieces.push_back(text.substr(start));
  std::string out;
  out.reserve(text.size());
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it != pieces.rbegin()) out += '.';
    out += *it;
  }
  return out;
}

std::string getTLD(std::string_view host) {
  size_t dot = host.rfind('.');
  return std::string(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

std::string stripTLD(std::string_view host) {
  size_t dot = host.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? host : host.substr(0, dot));
}

std::string fullHost(std::string_view host, std::string_view tld) {
  std::string out(host);
  if (!tld.empty()) {
    out += '.';
    out += tld;
  }
  return out;
}

std::string makeAbsoluteURL(std::string_view href, std::string_view baseURL) {
  ParsedUri base(baseURL);
  ParsedUri ref(href);
  if (!base.ok || !ref.ok) return std::string(href);
  UriUriA resolved{};
  // Strict resolving takes "http:x" as absolute even when the base has the same scheme.
  if (uriAddBaseUriExA(&resolved, &ref.uri, &base.uri, URI_RESOLVE_STRICTLY) != URI_SUCCESS) return std::string(href);
  // A reference of nothing but an empty fragment names the base page itself, fragment
  // included; an empty fragment is never written.
  const UriUriA& r = ref.uri;
  bool bare = !r.scheme.first && !r.hostText.first && !r.pathHead && !r.absolutePath && !r.query.first;
  if (bare && isEmpty(r.fragment)) resolved.fragment = base.uri.fragment;
  // A null range means no fragment; an empty one would be written as a trailing "#".
  if (isEmpty(resolved.fragment)) resolved.fragment = {nullptr, nullptr};
  std::string text = toText(resolved);
  uriFreeUriMembersA(&resolved);
  return text.empty() ? std::string(href) : text;
}

// Port and letter case count: "a.com" differs from "a.com:80". A relative link has no host to
// match the base's, so it needs makeAbsoluteURL first.
bool shouldCrawl(std::string_view link, std::string_view baseURL) {
  ParsedUri linkUri(link);
  ParsedUri baseUri(baseURL);
  return linkUri.ok && baseUri.ok && hostWithPort(linkUri.uri) == hostWithPort(baseUri.uri);
}

bool shouldAutoSkipDomain(std::string_view host) {
  // Comes first so that an own host is kept even when a rule below matches it.
  if (host.ends_with(common::Settings::Get().serviceDomain)) return false;
  if (host.find('.') == std::string_view::npos) return true;
  // The dot found above guarantees a first character.
  if (isDigit(host[0])) return true;
  // "m-shop.com" is skipped, "my-shop.com" is not.
  return host.size() >= 2 && isLetter(host[0]) && host[1] == '-';
}

}  // namespace domains
