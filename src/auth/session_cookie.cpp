// The session cookie of OAuthManager: the session id travels only sealed under the cookie key.
#include "auth/cookies.h"
#include "auth/oauth.h"

namespace auth {

namespace {

// The listener speaks plain HTTP: TLS ends at a proxy, which says so.
bool cameOverHTTPS(const common::Request& req) {
  return req.get_header_value("X-Forwarded-Proto") == "https";
}

}  // namespace

common::Result<void> OAuthManager::SetSessionCookie(common::Response& res, const common::Request& req,
                                                    std::string_view sessionID) const {
  auto value = encryptSessionID(sessionID, cookieSecret);
  if (!value) return std::unexpected(value.error());
  SetCookie(res, Cookie{kSessionCookieName, std::move(*value), kSessionCookieMaxAge, cameOverHTTPS(req)});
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
  SetCookie(res, Cookie{kSessionCookieName, "", 0, true});
}

}  // namespace auth
