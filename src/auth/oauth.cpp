#include "auth/oauth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "common/file.h"
#include "common/settings.h"
#include "common/text.h"

namespace auth {

namespace {

// The two secrets as "oauth.env" sets them; a file that cannot be read changes nothing.
void readOAuthEnvFile(OAuthConfig& config) {
  const auto read = common::ReadSecretsFile("oauth.env");
  if (!read) return;
  const std::string& text = *read;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = common::TrimSpace(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = common::TrimSpace(line.substr(0, equals));
    const std::string_view value = common::TrimSpace(line.substr(equals + 1));
    if (key == "OAUTH_PRIVATE_JWK") config.PrivateJWK = value;
    if (key == "OAUTH_COOKIE_SECRET") config.CookieSecret = value;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

common::Result<OAuthConfig> LoadOAuthConfig(std::string_view baseURL) {
  OAuthConfig config;
  config.ClientID = std::string(baseURL) + "/.well-known/oauth-client-metadata";
  config.RedirectURI = std::string(baseURL) + "/auth/callback";
  config.BaseURL = baseURL;
  config.CookieSecret = common::Env("OAUTH_COOKIE_SECRET");
  config.PrivateJWK = common::Env("OAUTH_PRIVATE_JWK");
  if (config.CookieSecret.empty() || config.PrivateJWK.empty()) readOAuthEnvFile(config);
  if (config.CookieSecret.empty()) return common::fail("OAUTH_COOKIE_SECRET not configured");
  if (config.PrivateJWK.empty()) return common::fail("OAUTH_PRIVATE_JWK not configured");
  return config;
}

common::Result<std::string> parseHexSecret(std::string_view text) {
  if (text.size() % 2 != 0) return common::fail("hex string must have even length");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0) return common::fail(std::string("invalid hex character: ") + text[i]);
    if (low < 0) return common::fail(std::string("invalid hex character: ") + text[i + 1]);
    out += char(high << 4 | low);
  }
  return out;
}

OAuthManager::OAuthManager(OAuthClient oauthClient, const OAuthConfig& config, Jwk privateKey, Jwk publicKey,
                           std::shared_ptr<storage::DB> db, const CookieKey& key)
    : client(std::move(oauthClient)),
      clientID(config.ClientID),
      redirectURI(config.RedirectURI),
      baseURL(config.BaseURL),
      privateJWK(std::move(privateKey)),
      publicJWK(std::move(publicKey)),
      sessions(std::move(db), key),
      cookieSecret(key) {}

common::Result<std::unique_ptr<OAuthManager>> NewOAuthManager(const OAuthConfig& config,
                                                              std::shared_ptr<storage::DB> db) {
  auto secret = parseHexSecret(config.CookieSecret);
  if (!secret) return std::unexpected(common::wrap("invalid cookie secret", secret.error()));
  CookieKey key{};
  if (secret->size() != key.size())
    return common::fail("cookie secret must be 32 bytes, got " + std::to_string(secret->size()));
  std::copy(secret->begin(), secret->end(), key.begin());
  OPENSSL_cleanse(secret->data(), secret->size());

  auto privateKey = ParseJWK(config.PrivateJWK);
  if (!privateKey) return std::unexpected(common::wrap("invalid private JWK", privateKey.error()));
  auto publicKey = privateKey->PublicKey();
  if (!publicKey) return std::unexpected(common::wrap("failed to extract public key", publicKey.error()));

  // No redirects: a server named in a document is asked at that address and nowhere else.
  auto client = OAuthClient::Create(common::http::ClientOptions{.timeout = kOutsideRequestLimit, .followRedirects = false}, *privateKey,
                                    config.ClientID, config.RedirectURI);
  if (!client) return std::unexpected(common::wrap("failed to create OAuth client", client.error()));

  return std::make_unique<OAuthManager>(std::move(*client), config, std::move(*privateKey), std::move(*publicKey),
                                        std::move(db), key);
}

}  // namespace auth
