// The login step: the sign-in page, or the handle's account resolved and its authorization
// server asked for a pushed authorization request.
#include <cstdio>
#include <map>

#include "auth/cookies.h"
#include "auth/login_page.h"
#include "auth/oauth.h"
#include "common/text.h"
#include "common/http_reply.h"
#include "common/page_policy.h"
#include "common/settings.h"

namespace auth {

namespace {

constexpr auto kSignInStepLimit = std::chrono::seconds(30);
constexpr int kLastHandleMaxAge = 31536000;

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The endpoint with client_id and request_uri set in its query, the query's keys sorted.
common::Result<std::string> authorizationURL(std::string_view endpoint, std::string_view clientID,
                                             std::string_view requestURI) {
  const std::size_t scheme = endpoint.find("://");
  if (scheme == std::string_view::npos || scheme == 0 || endpoint.find_first_of(" \t\r\n") != std::string_view::npos)
    return common::fail("parse \"" + std::string(endpoint) + "\": invalid URL");
  std::string_view rest = endpoint;
  std::string fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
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
      query.emplace(std::string(pair.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    }
  }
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

void OAuthManager::HandleLogin(const common::Request& req, common::Response& res) {
  if (GetSessionFromCookie(req)) {
    res.set_redirect("/dashboard", 302);
    return;
  }
  const std::string handle = req.get_param_value("handle");
  if (!handle.empty()) {
    SetCookie(res, Cookie{"last_handle", handle, kLastHandleMaxAge, false});
    startOAuthFlow(handle, res);
    return;
  }
  const std::string lastHandle = RequestCookie(req, "last_handle").value_or("");
  res.status = 200;
  common::setPagePolicy(res, loginPagePolicy());
  res.set_content(renderLoginPage(lastHandle), "text/html; charset=utf-8");
}

void OAuthManager::startOAuthFlow(std::string handle, common::Response& res) {
  const Context ctx = Context::WithTimeout(kSignInStepLimit);
  if (handle.find('.') == std::string::npos) handle += "." + common::Settings::Get().defaultHandleDomain;
  say("OAuth: starting flow for handle: " + handle + "\n");

  auto did = resolveHandle(ctx, handle);
  if (!did) return common::httpError(res, 400, "Failed to resolve handle: " + did.error().message);
  say("OAuth: resolved DID: " + *did + "\n");

  auto pdsURL = resolveDIDToService(ctx, *did);
  if (!pdsURL) return common::httpError(res, 400, "Failed to resolve PDS: " + pdsURL.error().message);
  say("OAuth: PDS URL: " + *pdsURL + "\n");

  auto authServer = client.ResolvePDSAuthServer(ctx, *pdsURL);
  if (!authServer) return common::httpError(res, 400, "Failed to resolve auth server: " + authServer.error().message);
  say("OAuth: auth server: " + *authServer + "\n");

  auto metadata = client.FetchAuthServerMetadata(ctx, *authServer);
  if (!metadata) return common::httpError(res, 400, "Failed to fetch auth metadata: " + metadata.error().message);
  say("OAuth: auth endpoint: " + metadata->authorization_endpoint + "\n");

  auto dpopKey = GenerateJWK();
  if (!dpopKey) return common::httpError(res, 500, common::wrap("Failed to generate DPoP key", dpopKey.error()));
  const std::string dpopKeyText = dpopKey->ToJSON().dump();

  say("OAuth: sending PAR to " + *authServer + "\n");
  auto pushed = client.PushAuthorizationRequest(ctx, *metadata, handle, allowedScope, *dpopKey);
  if (!pushed) {
    say("OAuth: PAR failed: " + pushed.error().message + "\n");
    return common::httpError(res, 400, "PAR request failed: " + pushed.error().message);
  }
  say("OAuth: PAR success, request_uri: " + pushed->requestURI + "\n");

  sessions.SavePending(pushed->state, PendingAuth{.State = pushed->state,
                                                  .PkceVerifier = pushed->pkceVerifier,
                                                  .DpopPrivateJWK = dpopKeyText,
                                                  .DpopNonce = pushed->dpopNonce,
                                                  .DID = *did,
                                                  .PdsURL = *pdsURL,
                                                  .AuthserverIss = metadata->issuer,
                                                  .CreatedAt = {}});

  auto target = authorizationURL(metadata->authorization_endpoint, clientID, pushed->requestURI);
  if (!target) return common::httpError(res, 500, common::wrap("Invalid auth endpoint", target.error()));
  say("OAuth: redirecting to: " + *target + "\n");
  res.set_redirect(*target, 302);
}

}  // namespace auth
