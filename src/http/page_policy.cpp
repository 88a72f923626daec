/*
 * Builds the Content-Security-Policy for HTML pages and sets it on replies. inlineSources hashes
 * the inline scripts and styles found in a page's text, and its result has the form of the
 * directives that setPagePolicy completes through pagePolicy.
 */
#include "http/page_policy.h"

#include <openssl/evp.h>

namespace common {

namespace {

// "'sha256-<base64>'" of a text, the form a policy names an inline element by.
std::string hashSource(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // Base64 turns every 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock adds a NUL that
  // its returned length leaves out: the 32 bytes of SHA-256 give 44.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, int(size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), size_t(length)) + "'";
}

// The hashes of the contents of every <tag>…</tag> of a page, or 'none'.
std::string elementSources(std::string_view page, std::string_view tag) {
  // Only a bare lower-case tag matches; an element with attributes adds no hash.
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  std::string sources;
  for (size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
    size_t start = at + open.size();
    size_t end = page.find(close, start);
    if (end == std::string_view::npos) break;
    // The content is hashed exactly as it stands, whitespace included, because browsers do the
    // same.
    sources += (sources.empty() ? "" : " ") + hashSource(page.substr(start, end - start));
    at = end + close.size();
  }
  return sources.empty() ? "'none'" : sources;
}

}  // namespace

std::string inlineSources(std::string_view page) {
  return "script-src " + elementSources(page, "script") + "; style-src " + elementSources(page, "style");
}

std::string pagePolicy(std::string_view directives) {
  return std::string(directives) + "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

void setPagePolicy(Response& res, std::string_view directives) {
  res.replace_header("Content-Security-Policy", pagePolicy(directives));
  res.replace_header("X-Frame-Options", "DENY");
}

}  // namespace common
