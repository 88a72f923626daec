// The session cookie of OAuthManager: the session id travels only sealed under the cookie key.
#include "auth/cookies.h"
#include "auth/oauth.h"

namespace auth {

namespace {

// The listener speaks plain HTTP and TLS ends at a proxy; what a request says of its scheme
// may come from anyone, the configured address does not.
bool secureCookies(const std::string& baseURL) { return baseURL.starts_with("https://"); }

}  // namespace

common::Result<void> OAuthManager::SetSessionCookie(common::Response& res, std::string_view sessionID) const {
  auto value = encryptSessionID(sessionID, cookieSecret);
  if (!value) return std::unexpected(value.error());
  SetCookie(res, Cookie{kSessionCookieName, std::move(*value), kSessionCookieMaxAge, secureCookies(baseURL)});
  return {};
}

std::optional<OAuthSession> OAuthManager::GetSessionFromCookie(const common::Request& req) {
  auto value = RequestCookie(req, kSessionCookieName);
  if (!value) return std::nullopt;
  auto id = decryptSessionID(*value, cookieSecret);
  if (!id) return std::nullopt;
  return sessions.GetSession(*id);
}

void OAuthManager::ClearSessionCookie(common::Response& res) const {
  SetCookie(res, Cookie{kSessionCookieName, "", 0, secureCookies(baseURL)});
}

}  // namespace auth
