// The end of a sign-in, sign-out and the session query.
#include <algorithm>

#include "auth/oauth.h"
#include "auth/sign_in_log.h"
#include "http/http_reply.h"
#include "common/json_writer.h"
#include "common/settings.h"

namespace auth {

namespace {

// The text is moved out of the writer at the end, so w is finished with once this returns.
std::string jsonObject(std::string_view key, std::string_view value) {
  common::json::Writer w;
  w.beginObject().field(key, value).endObject();
  return std::move(w).finish();
}

}  // namespace

// An exact, case-sensitive match; an empty list admits nobody. The login step passes in lower-case
// handles from normalizeHandle, so an entry with a capital letter would never match there.
bool allowedHandle(const std::string& handle) {
  const auto& allowed = common::Settings::Get().dashboardAllowedHandles;
  return std::find(allowed.begin(), allowed.end(), handle) != allowed.end();
}

void OAuthManager::HandleCallback(const common::Request& req, common::Response& res) {
  // One deadline covers the token exchange and both lookups below, so time spent on one is lost to
  // the next.
  const Context ctx = Context::WithTimeout(kSignInStepLimit);
  // Tested before the code, because an error answer need not carry one and "Missing code" would
  // hide the server's reason.
  const std::string error = req.get_param_value("error");
  if (!error.empty())
    return common::httpError(res, 400, "Authorization error: " + error + " - " + req.get_param_value("error_description"));
  const std::string code = req.get_param_value("code");
  const std::string state = req.get_param_value("state");
  if (code.empty() || state.empty()) return common::httpError(res, 400, "Missing code or state parameter");

  // startOAuthFlow saved the attempt under this state. An unknown state ends here, before any
  // outside request is made.
  auto pending = sessions.GetPending(state);
  if (!pending) return common::httpError(res, 400, "Invalid or expired state");
  // The server that answers says who it is; one that does not say is not taken for ours.
  if (req.get_param_value("iss") != pending->AuthserverIss) return common::httpError(res, 400, "Issuer mismatch");

  // The tokens are bound to the key used at the login step, so that key is read back instead of
  // making a new one. Its text goes into the session too, where refreshToken parses it again.
  auto dpopKey = ParseJWK(pending->DpopPrivateJWK);
  if (!dpopKey) return refuseSignIn(res, 500, kSignInFailed, "failed to parse DPoP key: " + dpopKey.error().message);
  auto tokens = client.ExchangeCode(ctx, code, pending->AuthserverIss, pending->PkceVerifier, pending->DpopNonce,
                                    *dpopKey);
  if (!tokens) return refuseSignIn(res, 400, kSignInFailed, "token exchange failed: " + tokens.error().message);
  // Whole strings are compared, so a scope with the same words in another order is refused as
  // well.
  if (tokens->scope != allowedScope)
    return refuseSignIn(res, 403, "Access denied.", "invalid scope: expected " + allowedScope + ", got " + tokens->scope);
  // The subject must be the DID the login step resolved from the typed handle; signing in at the
  // server with another account stops here, before a session exists.
  if (tokens->subject != pending->DID) return common::httpError(res, 403, "Access denied.");

  auto handle = resolveDIDToHandle(ctx, tokens->subject);
  if (!handle) return refuseSignIn(res, 500, kSignInFailed, "failed to resolve handle: " + handle.error().message);
  // The handle found for a DID is only a claim until it resolves back to the same DID. The list is
  // checked against this confirmed handle, not the one typed at login.
  auto confirmed = resolveHandle(ctx, *handle);
  if (!confirmed || *confirmed != tokens->subject || !allowedHandle(*handle))
    return refuseSignIn(res, 403, "Access denied.", "access denied for handle: " + *handle);

  auto session = sessions.CreateSession(tokens->subject, *handle);
  if (!session) return common::httpError(res, 500, common::wrap("Failed to create session", session.error()));
  // CreateSession was given only the DID and handle. The tokens, and the key, nonce and issuer a
  // later refresh needs, are filled in before UpdateSession and before the browser gets the
  // cookie.
  session->AccessToken = tokens->accessToken;
  session->RefreshToken = tokens->refreshToken;
  // With expiresIn 3600 the expiry is an hour away, and tokenNeedsRefresh turns true once less
  // than five minutes remain, just after minute 55.
  session->TokenExpiry = common::Time::Now().Add(std::chrono::seconds(tokens->expiresIn));
  session->DpopPrivateJWK = pending->DpopPrivateJWK;
  session->DpopAuthserverNonce = tokens->dpopNonce;
  session->PdsURL = pending->PdsURL;
  session->AuthserverIss = pending->AuthserverIss;
  sessions.UpdateSession(*session);

  if (auto set = SetSessionCookie(res, session->ID); !set)
    return refuseSignIn(res, 500, kSignInFailed, "failed to set cookie: " + set.error().message);
  res.set_redirect("/dashboard", 302);
}

void OAuthManager::HandleLogout(const common::Request& req, common::Response& res) {
  // A link or an image on any site makes a browser GET; only the dashboard's own script POSTs.
  if (req.method != "POST") {
    res.set_header("Allow", "POST");
    return common::httpError(res, 405, "Sign out with POST");
  }
  // A form on another site can POST too, so the method test alone is not enough.
  if (crossSiteRequest(req)) return common::httpError(res, 403, "Cross-site request refused");
  // Without a session the cookie is still cleared and the answer is the same, so signing out twice
  // works.
  if (auto session = GetSessionFromCookie(req)) sessions.DeleteSession(session->ID);
  ClearSessionCookie(res);
  common::jsonReply(res, jsonObject("status", "logged out"));
}

void OAuthManager::HandleSessionInfo(const common::Request& req, common::Response& res) {
  auto session = GetSessionFromCookie(req);
  if (!session) return common::jsonReply(res, jsonObject("error", "not authenticated"), 401);
  common::json::Writer w;
  // Only these three values go to the browser; the tokens and the DPoP key stay on the server.
  w.value(SessionInfo{session->DID, session->Handle, session->ExpiresAt});
  common::jsonReply(res, std::move(w).finish());
}

}  // namespace auth
