/*
 * Takes a request target apart into path and query parameters, splitting at the separators first
 * and decoding each piece afterwards, so an encoded "&" or "=" stays part of its key or value.
 */
#include "http/request_target.h"

namespace web {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Two characters must follow the "%". "%2F" gives 2 and 15, so 2 << 4 | 15 = 47, a "/"; the
    // output is not decoded again, so "%2541" ends as "%41".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && c == '+' ? ' ' : c;
  }
  return out;
}

void parseTarget(std::string_view target, common::Request& req) {
  req.target = std::string(target);
  size_t mark = target.find('?');
  req.path = percentDecode(target.substr(0, mark), false);
  if (mark == std::string_view::npos) return;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without a "=", `eq` is npos and the whole pair becomes a key with an empty value.
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    req.params.emplace(percentDecode(key, true), percentDecode(value, true));
  }
}

}  // namespace web
