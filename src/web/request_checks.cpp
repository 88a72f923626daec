/*
 * Vets a request's parameters step by step: text encoding first, then number signs and the host's
 * shape, and the TLD lookup in the database last. An empty string means usable, any other text is
 * the client's mistake, and an error means that the lookup itself failed.
 */
#include "web/request_checks.h"

#include "common/text.h"
#include "domains/domain_store.h"
#include "web/api.h"

namespace web {

common::Result<std::string> badParameters(core::Crawler& c, const common::Request& req) {
  for (const auto& [name, value] : req.params) {
    for (const std::string* text : {&name, &value}) {
      if (text->find('\0') != std::string::npos) return "parameter " + common::ToValidUTF8(name) + " holds a NUL byte";
      if (common::ToValidUTF8(*text) != *text) return "parameter " + common::ToValidUTF8(name) + " is not valid UTF-8";
    }
  }
  for (const char* name : {"limit", "offset"}) {
    auto n = scanInteger(queryParam(req, name));
    if (n && *n < 0) return std::string(name) + " parameter must not be negative";
  }
  std::string tld = queryParam(req, "tld");
  std::string host = queryParam(req, "host");
  if (!host.empty()) {
    size_t dot = host.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == host.size()) return "host parameter must be a domain name: " + host;
    // An explicit `tld` wins; without one, the host "blog.example.com" has its ending "com" looked
    // up.
    if (tld.empty()) tld = host.substr(dot + 1);
  }
  if (tld.empty()) return "";
  auto known = domains::IsKnownTLD(*c.db, tld);
  if (!known) return std::unexpected(known.error());
  return *known ? "" : "unknown TLD: " + tld;
}

}  // namespace web
