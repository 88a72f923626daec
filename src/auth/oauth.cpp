/*
 * Turns the sign-in settings into a running manager. LoadOAuthConfig derives the redirect URI and
 * client id from the base URL and reads the secrets as text. NewOAuthManager then decodes the
 * cookie key, parses the private JWK, derives its public half and hands the parts to the
 * OAuthManager constructor. The loopback decision is made once, while loading, and travels in the
 * config. A step that fails ends the build with an error, so no half-built manager is returned.
 */
#include "auth/oauth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "common/settings_file.h"
#include "common/text.h"

namespace auth {

bool isLoopbackBaseURL(std::string_view baseURL) {
  for (std::string_view host : {"http://127.0.0.1", "http://[::1]"}) {
    if (!baseURL.starts_with(host)) continue;
    const std::string_view rest = baseURL.substr(host.size());
    // The prefix alone proves nothing, as a longer host name can begin with the same characters.
    // What follows must be empty or a colon with digits: ":8080" passes, while a bare ":" or any
    // path, even "/", does not.
    return rest.empty() || (rest.size() > 1 && rest.front() == ':' &&
                            rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos);
  }
  return false;
}

common::Result<OAuthConfig> LoadOAuthConfig(std::string_view baseURL) {
  OAuthConfig config;
  config.RedirectURI = std::string(baseURL) + "/auth/callback";
  config.Loopback = isLoopbackBaseURL(baseURL);
  // The loopback client's metadata is what the server makes of this id's own parameters.
  config.ClientID = config.Loopback ? "http://localhost?redirect_uri=" + common::QueryEscape(config.RedirectURI) +
                                          "&scope=" + common::QueryEscape(kScope)
                                    : std::string(baseURL) + "/.well-known/oauth-client-metadata";
  config.BaseURL = baseURL;
  config.CookieSecret = common::Setting("OAUTH_COOKIE_SECRET", common::kOAuthFile);
  config.PrivateJWK = common::Setting("OAUTH_PRIVATE_JWK", common::kOAuthFile);
  // Both secrets are required for a loopback client too: it gets no client key, but
  // NewOAuthManager still parses the JWK.
  if (config.CookieSecret.empty()) return common::fail("OAUTH_COOKIE_SECRET not configured");
  if (config.PrivateJWK.empty()) return common::fail("OAUTH_PRIVATE_JWK not configured");
  return config;
}

common::Result<std::string> parseHexSecret(std::string_view text) {
  if (text.size() % 2 != 0) return common::fail("hex string must have even length");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = common::HexDigit(text[i]);
    const int low = common::HexDigit(text[i + 1]);
    if (high < 0) return common::fail(std::string("invalid hex character: ") + text[i]);
    if (low < 0) return common::fail(std::string("invalid hex character: ") + text[i + 1]);
    // Two digits make one byte: "4f" gives high 4 and low 15, so 4 << 4 | 15 = 79.
    out += char(high << 4 | low);
  }
  return out;
}

// The same key goes to the session store, which seals stored secrets with it, and to cookieSecret.
OAuthManager::OAuthManager(OAuthClient oauthClient, const OAuthConfig& config, Jwk privateKey, Jwk publicKey,
                           std::shared_ptr<storage::DB> db, const CookieKey& key)
    : client(std::move(oauthClient)),
      clientID(config.ClientID),
      redirectURI(config.RedirectURI),
      baseURL(config.BaseURL),
      loopback(config.Loopback),
      privateJWK(std::move(privateKey)),
      publicJWK(std::move(publicKey)),
      sessions(std::move(db), key),
      cookieSecret(key) {}

common::Result<std::unique_ptr<OAuthManager>> NewOAuthManager(const OAuthConfig& config,
                                                              std::shared_ptr<storage::DB> db) {
  auto secret = parseHexSecret(config.CookieSecret);
  if (!secret) return std::unexpected(common::wrap("invalid cookie secret", secret.error()));
  CookieKey key{};
  // This check keeps the copy below within the bounds of the fixed-size key.
  if (secret->size() != key.size())
    return common::fail("cookie secret must be 32 bytes, got " + std::to_string(secret->size()));
  std::copy(secret->begin(), secret->end(), key.begin());
  // A plain memset before the string is destroyed could be optimized away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(secret->data(), secret->size());

  auto privateKey = ParseJWK(config.PrivateJWK);
  if (!privateKey) return std::unexpected(common::wrap("invalid private JWK", privateKey.error()));
  auto publicKey = privateKey->PublicKey();
  if (!publicKey) return std::unexpected(common::wrap("failed to extract public key", publicKey.error()));

  // No redirects: a server named in a document is asked at that address and nowhere else.
  auto client = OAuthClient::Create(common::http::ClientOptions{.timeout = kOutsideRequestLimit, .followRedirects = false},
                                    config.Loopback ? std::nullopt : std::optional(*privateKey), config.ClientID,
                                    config.RedirectURI);
  if (!client) return std::unexpected(common::wrap("failed to create OAuth client", client.error()));

  // The client received its own copy of the private key above, so the original can be moved now.
  // The manager is built in place because its mutex member makes it immovable.
  return std::make_unique<OAuthManager>(std::move(*client), config, std::move(*privateKey), std::move(*publicKey),
                                        std::move(db), key);
}

}  // namespace auth
