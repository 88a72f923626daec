/*
 * Turns the bodies of the two discovery documents into values the sign-in can use, and refuses a
 * document that lacks something the client relies on. The first names the authorization server;
 * the second is that server's own description, checked in turn for issuer, endpoints, supported
 * values and flags, so the first failure decides the error. Small readers treat a member of the
 * wrong type like a missing one. Nothing here sends a request or keeps state.
 */
#include "auth/metadata.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace auth {

namespace {

using nlohmann::json;

// The parser throws on malformed text; catching it here lets callers deal only with a Result.
// Valid JSON such as an array is refused too, since the lookups by name need an object.
common::Result<json> parseObject(std::string_view body) {
  try {
    json j = json::parse(body);
    if (!j.is_object()) return common::fail("document is not a JSON object");
    return j;
  } catch (const json::exception& e) {
    return common::fail(e.what());
  }
}

// Missing, null or non-string members all give "", which the issuer and https checks below then
// reject.
std::string text(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The match is exact, and entries that are not strings are skipped. A missing list counts as no
// support, so a server has to state what it offers.
bool listHas(const json& j, const char* name, std::string_view value) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_array()) return false;
  for (const auto& entry : *it)
    if (entry.is_string() && entry.get_ref<const std::string&>() == value) return true;
  return false;
}

// The string "true" and the number 1 do not count.
bool isTrue(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The result points into the caller's text and must not outlive it.
std::string_view trimTrailingSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

common::Result<std::string> parseProtectedResource(std::string_view body) {
  auto doc = parseObject(body);
  if (!doc) return std::unexpected(common::wrap("invalid protected resource metadata", doc.error()));
  auto servers = doc->find("authorization_servers");
  // The order matters: front() may be called only once the array is known not to be empty. Entries
  // after the first are ignored.
  if (servers == doc->end() || !servers->is_array() || servers->empty() || !servers->front().is_string() ||
      servers->front().get_ref<const std::string&>().empty())
    return common::fail("protected resource metadata names no authorization server");
  return servers->front().get<std::string>();
}

common::Result<AuthServerMetadata> parseAuthServerMetadata(std::string_view body, std::string_view serverURL,
                                                           std::string_view authMethod) {
  auto doc = parseObject(body);
  if (!doc) return std::unexpected(common::wrap("invalid authorization server metadata", doc.error()));
  const json& j = *doc;
  AuthServerMetadata m{text(j, "issuer"), text(j, "authorization_endpoint"), text(j, "token_endpoint"),
                       text(j, "pushed_authorization_request_endpoint")};
  auto invalid = [](std::string why) { return common::fail("invalid authorization server metadata: " + why); };

  // Only serverURL is trimmed, so an issuer written with a final slash never matches. The empty
  // test is needed because two empty strings would be equal.
  if (m.issuer.empty() || m.issuer != trimTrailingSlash(serverURL))
    return invalid("issuer \"" + m.issuer + "\" does not match " + std::string(serverURL));
  for (auto [name, value] :
       {std::pair{"authorization_endpoint", &m.authorization_endpoint}, std::pair{"token_endpoint", &m.token_endpoint},
        std::pair{"pushed_authorization_request_endpoint", &m.pushed_authorization_request_endpoint}})
    if (!value->starts_with("https://")) return invalid(std::string(name) + " must be an https URL");

  struct Required {
    const char* list;
    std::string_view value;
  };
  // The entries only view authMethod, so the list must not outlive this call.
  std::vector<Required> required = {
      {"response_types_supported", "code"},          {"grant_types_supported", "authorization_code"},
      {"grant_types_supported", "refresh_token"},    {"code_challenge_methods_supported", "S256"},
      {"token_endpoint_auth_methods_supported", authMethod}, {"dpop_signing_alg_values_supported", "ES256"},
      {"scopes_supported", "atproto"}};
  // Only a client that signs its assertions needs the server to take its algorithm.
  if (authMethod == "private_key_jwt") required.push_back({"token_endpoint_auth_signing_alg_values_supported", "ES256"});
  for (auto [list, value] : required)
    if (!listHas(j, list, value))
      return invalid(std::string(list) + " does not include \"" + std::string(value) + "\"");
  // HandleCallback refuses an answer without the right iss, so a server that does not promise to
  // send it is turned away already at login.
  for (const char* flag : {"authorization_response_iss_parameter_supported", "require_pushed_authorization_requests",
                           "client_id_metadata_document_supported"})
    if (!isTrue(j, flag)) return invalid(std::string(flag) + " must be true");
  return m;
}

}  // namespace auth
