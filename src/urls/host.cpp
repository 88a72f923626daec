/*
 * Cuts and rejoins host names at their dots as plain text, without knowledge of public suffixes:
 * "example.co.uk" splits into "example.co" and "uk".
 */
#include "urls/host.h"

#include <vector>

namespace urls {

std::string reverseHost(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t dot; (dot = text.find('.', start)) != std::string_view::npos; start = dot + 1)
    pieces.push_back(text.substr(start, dot - start));
  pieces.push_back(text.substr(start));
  std::string out;
  out.reserve(text.size());
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    // Testing the position, not whether out is empty, keeps the dot after an empty last piece:
    // "a.b." becomes ".b.a".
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
  // A dot at 0 would leave an empty name, so ".com" stays whole.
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

}  // namespace urls
