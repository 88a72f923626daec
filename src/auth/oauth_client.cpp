/*
 * Finds the authorization server behind a PDS and reads its metadata. ResolvePDSAuthServer yields
 * the server's address, which FetchAuthServerMetadata takes as its input. Both demand https before
 * sending anything, fetch through fetchDocument and leave the checking of the body to the metadata
 * parsers.
 */
#include "auth/oauth_client.h"

namespace auth {

namespace {

// The servers of a sign-in are named by documents anyone can publish: only https ones are asked.
common::Result<void> requireHTTPS(std::string_view url, std::string_view what) {
  if (url.starts_with("https://") && url.size() > 8) return {};
  return common::fail(std::string(what) + " is not an https URL: " + std::string(url));
}

}  // namespace

common::Result<OAuthClient> OAuthClient::Create(common::http::ClientOptions http, std::optional<Jwk> clientKey,
                                                std::string clientID, std::string redirectURI) {
  if (clientID.empty()) return common::fail("client id is empty");
  if (redirectURI.empty()) return common::fail("redirect URI is empty");
  // A missing key is accepted and makes a public client; only a key that is present must be
  // private.
  if (clientKey && !clientKey->isPrivate()) return common::fail("client key is not an elliptic-curve private key");
  return OAuthClient(http, std::move(clientKey), std::move(clientID), std::move(redirectURI));
}

common::Result<std::string> OAuthClient::fetchDocument(const Context& ctx, const std::string& url) const {
  common::http::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  auto reply = ctx.Do(http_, request);
  if (!reply) return std::unexpected(reply.error());
  // Any other status is an error, including other 2xx codes and, with redirects turned off by
  // NewOAuthManager, a 3xx reply.
  if (reply->status != 200)
    return common::failStatus(reply->status, "GET " + url + ": unexpected status " + std::to_string(reply->status));
  return std::move(reply->body);
}

common::Result<std::string> OAuthClient::ResolvePDSAuthServer(const Context& ctx, std::string_view pdsURL) const {
  if (auto https = requireHTTPS(pdsURL, "PDS"); !https) return std::unexpected(https.error());
  auto body = fetchDocument(ctx, std::string(trimTrailingSlash(pdsURL)) + "/.well-known/oauth-protected-resource");
  if (!body) return std::unexpected(body.error());
  auto server = parseProtectedResource(*body);
  if (!server) return server;
  // This address comes from the PDS's document, not from the caller, so it needs its own check.
  if (auto https = requireHTTPS(*server, "authorization server"); !https) return std::unexpected(https.error());
  return server;
}

common::Result<AuthServerMetadata> OAuthClient::FetchAuthServerMetadata(const Context& ctx,
                                                                        std::string_view serverURL) const {
  if (auto https = requireHTTPS(serverURL, "authorization server"); !https) return std::unexpected(https.error());
  auto body = fetchDocument(ctx, std::string(trimTrailingSlash(serverURL)) + "/.well-known/oauth-authorization-server");
  if (!body) return std::unexpected(body.error());
  // The address goes in as the caller gave it, for comparison with the issuer, and authMethod()
  // makes the parser require the method this client will use.
  return parseAuthServerMetadata(*body, serverURL, authMethod());
}

}  // namespace auth
