// The guard in front of the dashboard page and the API.
#include "auth/oauth.h"
#include "http/http_reply.h"
#include "common/json_writer.h"

namespace auth {

namespace {

constexpr auto kRefreshMargin = std::chrono::minutes(5);

void refuse(const common::Request& req, common::Response& res, std::string_view error) {
  if (!isAPIRequest(req)) return res.set_redirect("/auth/login", 302);
  common::json::Writer w;
  w.beginObject().field("error", error).endObject();
  res.status = 401;
  res.set_content(std::move(w).finish(), "application/json");
}

}  // namespace

// The guarded API changes data on GET and the session cookie is SameSite Lax, which browsers
// send on cross-site navigations too. A call passes only when the browser says it came from
// this origin (Sec-Fetch-Site same-origin or none, an Origin equal to the request's), or, from
// a browser that sends neither, with the dashboard script's own header, which no other site
// can make a browser send without asking first. A sibling subdomain is another origin; the
// configured base URL is the dashboard's own, whatever scheme the listener is reached by.
bool OAuthManager::crossSiteRequest(const common::Request& req) const {
  if (req.has_header("Sec-Fetch-Site")) {
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return true;
  }
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    return origin != requestOrigin(req) && origin != baseURL;
  }
  if (req.has_header("Sec-Fetch-Site")) return false;
  return req.get_header_value("X-Sorvane-Request") != "1";
}

bool isAPIRequest(const common::Request& req) {
  return req.get_header_value("Accept").find("application/json") != std::string::npos ||
         req.path.starts_with("/api/") || req.get_header_value("X-Requested-With") == "XMLHttpRequest";
}

bool tokenNeedsRefresh(const common::Time& tokenExpiry, const common::Time& now) {
  return tokenExpiry.IsZero() || tokenExpiry.instant - now.instant < kRefreshMargin;
}

Handler OAuthManager::RequireAuth(Handler next) {
  return [this, next = std::move(next)](const common::Request& req, common::Response& res) {
    auto session = GetSessionFromCookie(req);
    if (!session) return refuse(req, res, "unauthorized");
    // A handle taken off the allowed list loses its sessions at once.
    if (!allowedHandle(session->Handle)) {
      sessions.DeleteSession(session->ID);
      ClearSessionCookie(res);
      return refuse(req, res, "unauthorized");
    }
    if (tokenNeedsRefresh(session->TokenExpiry, common::Time::Now()) && !freshSession(*session)) {
      ClearSessionCookie(res);
      return refuse(req, res, "session expired");
    }
    if (req.path.starts_with("/api/") && crossSiteRequest(req))
      return common::httpError(res, 403, "Cross-site request refused");
    next(req, res);
  };
}

std::shared_ptr<std::mutex> OAuthManager::refreshLock(const std::string& sessionID) {
  std::lock_guard lock(refreshLocksMu_);
  std::erase_if(refreshLocks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = refreshLocks_[sessionID];
  auto held = slot.lock();
  if (!held) slot = held = std::make_shared<std::mutex>();
  return held;
}

std::optional<OAuthSession> OAuthManager::freshSession(const OAuthSession& session) {
  auto lock = refreshLock(session.ID);
  std::lock_guard refreshing(*lock);
  const Context ctx = Context::WithTimeout(kSignInStepLimit);
  // The row as it is once this request's turn has come: another request, here or on another
  // node, may have refreshed it or ended the session meanwhile.
  return sessions.UpdateLocked(session.ID, [&](OAuthSession& current) -> bool {
    if (!tokenNeedsRefresh(current.TokenExpiry, common::Time::Now())) return true;
    return bool(refreshToken(ctx, current));
  });
}

common::Result<void> OAuthManager::refreshToken(const Context& ctx, OAuthSession& session) {
  if (session.RefreshToken.empty()) return {};
  auto key = ParseJWK(session.DpopPrivateJWK);
  if (!key) return std::unexpected(key.error());
  auto tokens =
      client.RefreshTokens(ctx, session.RefreshToken, session.AuthserverIss, session.DpopAuthserverNonce, *key);
  if (!tokens) return std::unexpected(tokens.error());
  session.AccessToken = tokens->accessToken;
  session.RefreshToken = tokens->refreshToken;
  session.TokenExpiry = common::Time::Now().Add(std::chrono::seconds(tokens->expiresIn));
  if (!tokens->dpopNonce.empty()) session.DpopAuthserverNonce = tokens->dpopNonce;
  return {};
}

}  // namespace auth
