/*
 * Turns a request's parameters into the text of a 400 answer, an empty string when nothing is
 * wrong, or an error when the TLD lookup itself fails. Encoding comes first, so the later messages
 * that echo a host or TLD are built from valid UTF-8. The database is asked last, and just when a
 * TLD was given or taken from the host.
 */
#include "web/request_checks.h"

#include <limits>
#include <optional>

#include "common/text.h"
#include "domains/domain_store.h"
#include "web/api.h"

namespace web {

namespace {

// A paging value as scanInteger reads it, a number too long for 64 bits taken as the bound
// of its sign: it is no typo to read leniently.
std::optional<int64_t> pageNumber(std::string_view text) {
  if (auto n = scanInteger(text)) return n;
  size_t at = text.find_first_not_of(" \t\r\v\f");
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at);
  bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace

common::Result<std::string> badParameters(core::Crawler& c, const common::Request& req) {
  for (const auto& [name, value] : req.params) {
    for (const std::string* text : {&name, &value}) {
      if (text->find('\0') != std::string::npos) return "parameter " + common::ToValidUTF8(name) + " holds a NUL byte";
      if (common::ToValidUTF8(*text) != *text) return "parameter " + common::ToValidUTF8(name) + " is not valid UTF-8";
    }
  }
  for (const char* name : {"limit", "offset"}) {
    auto n = pageNumber(queryParam(req, name));
    // Text that is no number leaves n empty and passes both tests; a 20-digit number arrives as
    // the int64 maximum and fails the second.
    if (n && *n < 0) return std::string(name) + " parameter must not be negative";
    if (n && *n > kMaxPageValue) return std::string(name) + " parameter must be at most " + std::to_string(kMaxPageValue);
  }
  std::string tld = queryParam(req, "tld");
  std::string host = queryParam(req, "host");
  if (!host.empty()) {
    size_t dot = host.rfind('.');
    // Refuses "localhost", ".com" and "example."; "a.example.org" passes with its last dot at 9
    // and yields "org".
    if (dot == std::string::npos || dot == 0 || dot + 1 == host.size()) return "host parameter must be a domain name: " + host;
    if (tld.empty()) tld = host.substr(dot + 1);
  }
  if (tld.empty()) return "";
  auto known = domains::IsKnownTLD(*c.db, tld);
  if (!known) return std::unexpected(known.error());
  return *known ? "" : "unknown TLD: " + tld;
}

}  // namespace web
