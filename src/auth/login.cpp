// The login step: the sign-in page, or the handle's account resolved and its authorization
// server asked for a pushed authorization request.
#include <map>

#include "auth/cookies.h"
#include "auth/login_page.h"
#include "auth/oauth.h"
#include "auth/sign_in_log.h"
#include "common/text.h"
#include "http/http_reply.h"
#include "http/page_policy.h"
#include "common/settings.h"

namespace auth {

namespace {

// 365 days in seconds (365 * 86400).
constexpr int kLastHandleMaxAge = 31536000;

// The endpoint with client_id and request_uri set in its query, the query's keys sorted.
common::Result<std::string> authorizationURL(std::string_view endpoint, std::string_view clientID,
                                             std::string_view requestURI) {
  const std::size_t scheme = endpoint.find("://");
  // A scheme must stand before "://", so "://host" fails, as does any blank or line break. Nothing
  // else about the URL is checked here.
  if (scheme == std::string_view::npos || scheme == 0 || endpoint.find_first_of(" \t\r\n") != std::string_view::npos)
    return common::fail("parse \"" + std::string(endpoint) + "\": invalid URL");
  std::string_view rest = endpoint;
  std::string fragment;
  // The fragment is cut off first, because a '?' after '#' belongs to it and not to the query. It
  // is put back at the very end.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  // Pairs are kept in their escaped form and never decoded, so they must not be escaped again on
  // output. The map's ordering gives the sorted keys.
  std::map<std::string, std::string> query;
  std::string_view base = rest;
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    base = rest.substr(0, mark);
    std::string_view pairs = rest.substr(mark + 1);
    while (!pairs.empty()) {
      const std::size_t amp = pairs.find('&');
      const std::string_view pair = pairs.substr(0, amp);
      pairs = amp == std::string_view::npos ? std::string_view() : pairs.substr(amp + 1);
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      // emplace keeps the first of two equal names: "a=1&a=2" leaves a=1. A name without '=' gets
      // an empty value and is written back as "name=".
      query.emplace(std::string(pair.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    }
  }
  // Assignment, unlike emplace, replaces a client_id or request_uri the endpoint already carried.
  // A query "x=1&b" comes out as "b=&client_id=...&request_uri=...&x=1".
  query["client_id"] = common::QueryEscape(clientID);
  query["request_uri"] = common::QueryEscape(requestURI);
  std::string out(base);
  char separator = '?';
  for (const auto& [key, value] : query) {
    out += separator + key + "=" + value;
    separator = '&';
  }
  return out + fragment;
}

}  // namespace

// Trimming comes first so that the '@' is found behind leading blanks. " @Alice " becomes "alice"
// and, having no dot, gets the default domain; "@Bob.Example.com" becomes "bob.example.com". Only
// one '@' is dropped.
std::string normalizeHandle(std::string_view typed) {
  std::string handle = common::AsciiLower(common::TrimSpace(typed));
  if (handle.starts_with('@')) handle.erase(0, 1);
  if (handle.find('.') == std::string::npos) handle += "." + common::Settings::Get().defaultHandleDomain;
  return handle;
}

void OAuthManager::HandleLogin(const common::Request& req, common::Response& res) {
  // RequireAuth clears the cookie whenever it refuses a session it has found. If it did not, this
  // redirect and its own would send the browser back and forth.
  if (GetSessionFromCookie(req)) {
    res.set_redirect("/dashboard", 302);
    return;
  }
  const std::string handle = req.get_param_value("handle");
  if (!handle.empty()) {
    // Kept as typed, not normalized, and set before the flow starts, so the next visit can
    // pre-fill the field even if this sign-in fails.
    SetCookie(res, Cookie{"last_handle", handle, kLastHandleMaxAge, false});
    startOAuthFlow(normalizeHandle(handle), res);
    return;
  }
  const std::string lastHandle = RequestCookie(req, "last_handle").value_or("");
  res.status = 200;
  common::setPagePolicy(res, loginPagePolicy());
  res.set_content(renderLoginPage(lastHandle), "text/html; charset=utf-8");
}

void OAuthManager::startOAuthFlow(const std::string& handle, common::Response& res) {
  // Before anything is asked of anyone: a handle not on the list costs no outside request.
  if (!allowedHandle(handle)) return refuseSignIn(res, 403, "Access denied.", "sign-in refused for handle: " + handle);
  // A single deadline for all the outside calls below: a slow handle lookup leaves less time for
  // the pushed request.
  const Context ctx = Context::WithTimeout(kSignInStepLimit);
  logSignIn("starting flow for handle: " + handle);
  // Shared ending for the four lookups that follow; later steps call refuseSignIn themselves
  // because their status or wording differs.
  auto failed = [&](std::string_view step, const common::Error& error) {
    refuseSignIn(res, 400, kSignInFailed, std::string(step) + " failed for " + handle + ": " + error.message);
  };

  // Each lookup needs the result before it: handle to DID, DID to PDS, PDS to authorization
  // server, server to metadata. The order cannot change.
  auto did = resolveHandle(ctx, handle);
  if (!did) return failed("handle resolution", did.error());
  logSignIn("resolved DID: " + *did);

  auto pdsURL = resolveDIDToService(ctx, *did);
  if (!pdsURL) return failed("PDS resolution", pdsURL.error());
  logSignIn("PDS URL: " + *pdsURL);

  auto authServer = client.ResolvePDSAuthServer(ctx, *pdsURL);
  if (!authServer) return failed("auth server resolution", authServer.error());
  logSignIn("auth server: " + *authServer);

  auto metadata = client.FetchAuthServerMetadata(ctx, *authServer);
  if (!metadata) return failed("auth metadata", metadata.error());
  logSignIn("auth endpoint: " + metadata->authorization_endpoint);

  // A new key for each sign-in. ToJSON includes the private part d here, which HandleCallback
  // needs to prove possession of the same key, so this text is secret and must stay out of the
  // log.
  auto dpopKey = GenerateJWK();
  if (!dpopKey) return refuseSignIn(res, 500, kSignInFailed, "failed to generate DPoP key: " + dpopKey.error().message);
  const std::string dpopKeyText = dpopKey->ToJSON().dump();

  logSignIn("sending PAR to " + *authServer);
  auto pushed = client.PushAuthorizationRequest(ctx, *metadata, handle, allowedScope, *dpopKey);
  if (!pushed) return refuseSignIn(res, 400, kSignInFailed, "PAR failed: " + pushed.error().message);
  logSignIn("PAR success, request_uri: " + pushed->requestURI);

  // Built before SavePending, so that an unusable endpoint does not leave a pending entry behind.
  auto target = authorizationURL(metadata->authorization_endpoint, clientID, pushed->requestURI);
  if (!target) return refuseSignIn(res, 500, kSignInFailed, "invalid auth endpoint: " + target.error().message);
  // Must be saved before the redirect, since the callback finds the attempt only by its state. The
  // callback compares DID with the token's subject and AuthserverIss with the answer's iss, which
  // is why the issuer from the metadata is stored.
  const bool saved = sessions.SavePending(pushed->state, PendingAuth{.State = pushed->state,
                                                                     .PkceVerifier = pushed->pkceVerifier,
                                                                     .DpopPrivateJWK = dpopKeyText,
                                                                     .DpopNonce = pushed->dpopNonce,
                                                                     .DID = *did,
                                                                     .PdsURL = *pdsURL,
                                                                     .AuthserverIss = metadata->issuer,
                                                                     .CreatedAt = {}});
  // A full store is a passing condition, hence 503 with a wait of 60 seconds and not one of the
  // 400 endings.
  if (!saved) {
    res.set_header("Retry-After", "60");
    return refuseSignIn(res, 503, "Too many sign-ins in progress, try again later",
                        "sign-in refused for " + handle + ": too many pending");
  }
  logSignIn("redirecting to: " + *target);
  res.set_redirect(*target, 302);
}

}  // namespace auth
