// The two public documents that describe the service as an OAuth client, and the reply
// helpers the sign-in endpoints share.
#include <nlohmann/json.hpp>

#include "auth/oauth.h"
#include "common/json_writer.h"
#include "common/settings.h"

namespace auth {

namespace {

void writeJSON(common::Response& res, const nlohmann::json& doc) {
  common::json::Writer w;
  w.value(doc);
  res.status = 200;
  res.set_content(std::move(w).finish(), "application/json");
}

}  // namespace

std::string requestOrigin(const common::Request& req) {
  const std::string host = req.get_header_value("Host");
  // The name without its port; a bracketed IPv6 literal keeps its brackets.
  const std::size_t colon = host.rfind(':');
  const std::string name = colon != std::string::npos && host.find(']', colon) == std::string::npos
                               ? host.substr(0, colon)
                               : host;
  const bool local = name == "localhost" || name == "127.0.0.1" || name == "[::1]" ||
                     name == common::Settings::Get().dashboardHostLocal();
  return std::string(local ? "http" : "https") + "://" + host;
}

// Only the configured address: a Host field is the client's to choose.
void OAuthManager::HandleClientMetadata(const common::Request&, common::Response& res) const {
  // What an authorization server makes of a loopback client's id: a public native client.
  if (loopback)
    return writeJSON(res, {{"application_type", "native"},
                           {"client_id", clientID},
                           {"dpop_bound_access_tokens", true},
                           {"grant_types", {"authorization_code", "refresh_token"}},
                           {"redirect_uris", nlohmann::json::array({redirectURI})},
                           {"response_types", nlohmann::json::array({"code"})},
                           {"scope", allowedScope},
                           {"token_endpoint_auth_method", "none"}});
  writeJSON(res, {{"application_type", "web"},
                  {"client_id", clientID},
                  {"client_name", "Sorvane Dashboard"},
                  {"client_uri", baseURL},
                  {"dpop_bound_access_tokens", true},
                  {"grant_types", {"authorization_code", "refresh_token"}},
                  {"jwks_uri", baseURL + "/.well-known/jwks.json"},
                  {"redirect_uris", nlohmann::json::array({redirectURI})},
                  {"response_types", nlohmann::json::array({"code"})},
                  {"scope", allowedScope},
                  {"subject_type", "public"},
                  {"token_endpoint_auth_method", "private_key_jwt"},
                  {"token_endpoint_auth_signing_alg", "ES256"}});
}

// With private_key_jwt, an authorization server checks the client's signed assertions against this
// key, so it must match the private key that signs them.
void OAuthManager::HandleJWKS(const common::Request&, common::Response& res) const {
  writeJSON(res, {{"keys", nlohmann::json::array({publicJWK.ToJSON()})}});
}

}  // namespace auth
