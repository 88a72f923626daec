/*
 * Looks through a parsed request head for anything that two servers could read differently and
 * gives the first reason it meets, or an empty string.
 */
#include "http/request_framing.h"

#include <algorithm>
#include <strings.h>

namespace web {

namespace {

bool isTokenChar(unsigned char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(ch)) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

}  // namespace

std::string ambiguousHead(const common::Request& req, std::string_view version) {
  // The bytes are compared as unsigned, so those from 0x80 up pass instead of counting as negative
  // control characters.
  if (std::any_of(req.target.begin(), req.target.end(), [](unsigned char ch) { return ch <= ' ' || ch == 0x7f; }))
    return "space or control character in the request target";
  for (const auto& [name, value] : req.headers) {
    // The library keeps a space before the colon as part of the name, and joins a folded
    // continuation line onto the name.
    if (!isToken(name)) return "malformed header name";
    // The length 3 is given because the literal holds a NUL, at which the view would otherwise
    // end.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return "control character in header " + name;
  }
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  const std::size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (lengths > 1) return "more than one Content-Length";
  if (lengths > 0 && codings > 0) return "both Transfer-Encoding and Content-Length";
  // The coding's case is ignored: "Chunked" passes, while "gzip, chunked" is refused.
  if (codings > 1 || (codings == 1 && strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0))
    return "unsupported Transfer-Encoding";
  const std::size_t hosts = req.get_header_value_count("Host");
  if (hosts > 1) return "more than one Host";
  if (hosts == 0 && version == "HTTP/1.1") return "no Host";
  // A "%00" passes the target check above as three plain characters and is a NUL only in the
  // decoded path.
  if (req.path.find('\0') != std::string::npos) return "NUL in the path";
  return "";
}

}  // namespace web
