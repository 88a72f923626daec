#pragma once

#include "http/http_message.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/context.h"
#include "auth/jwk.h"
#include "auth/oauth_client.h"
#include "auth/oauth_session.h"
#include "auth/session_crypto.h"
#include "common/error.h"
#include "storage/db.h"

namespace auth {

// The only scope asked for and accepted.
inline constexpr char kScope[] = "atproto";

// The sign-in client's configuration.
struct OAuthConfig {
  std::string ClientID;      // base URL + "/.well-known/oauth-client-metadata", or the loopback form
  std::string RedirectURI;   // base URL + "/auth/callback"
  std::string CookieSecret;  // 64 hexadecimal digits
  std::string PrivateJWK;    // the client's EC P-256 private key as a JWK with a kid
  std::string BaseURL;       // the dashboard's public address; the client's documents name only it
  // A public client for development on this machine, which the authorization server knows
  // by its client id alone: no client authentication, DPoP all the same.
  bool Loopback = false;
};

// Whether a base URL is on a loopback address (http://127.0.0.1 or http://[::1], any port),
// where the service signs in as a loopback client: an authorization server cannot fetch a
// client metadata document from there.
bool isLoopbackBaseURL(std::string_view baseURL);

// Reads the configuration for the dashboard's base URL (scheme, host, optional port, no
// trailing slash): the secrets OAUTH_COOKIE_SECRET and OAUTH_PRIVATE_JWK from the
// environment, else oauth.env. A loopback base URL gives the client id
// "http://localhost?redirect_uri=…&scope=atproto".
common::Result<OAuthConfig> LoadOAuthConfig(std::string_view baseURL);

// Hexadecimal text as bytes, high half first; digits 0-9, a-f, A-F.
common::Result<std::string> parseHexSecret(std::string_view text);

using Handler = std::function<void(const common::Request&, common::Response&)>;

inline constexpr const char* kSessionCookieName = "sorvane_session";
inline constexpr int kSessionCookieMaxAge = 86400;

// The sign-in's shared state, built once at start and then only read (its session store
// changes inside, under its own lock).
struct OAuthManager {
  OAuthManager(OAuthClient client, const OAuthConfig& config, Jwk privateJWK, Jwk publicJWK,
               std::shared_ptr<storage::DB> db, const CookieKey& cookieSecret);

  OAuthClient client;
  std::string clientID;
  std::string redirectURI;
  std::string baseURL;
  bool loopback;  // a public client: see OAuthConfig::Loopback
  Jwk privateJWK;
  Jwk publicJWK;  // published at /.well-known/jwks.json
  SessionStore sessions;
  CookieKey cookieSecret;
  std::string allowedScope = kScope;

  // Sets the session cookie carrying the sealed id; Secure when the base URL is https,
  // whatever a request says of itself. An encryption failure sets no cookie.
  common::Result<void> SetSessionCookie(common::Response& res, std::string_view sessionID) const;
  // The session of the first `sorvane_session` cookie; none when it is missing, does not
  // decrypt, or names no live session.
  std::optional<OAuthSession> GetSessionFromCookie(const common::Request& req);
  // Sends the cookie that signs the browser out.
  void ClearSessionCookie(common::Response& res) const;

  // The public sign-in endpoints. Login and callback wait on outside servers and run on the
  // listener's sign-in lane.
  void HandleClientMetadata(const common::Request& req, common::Response& res) const;
  void HandleJWKS(const common::Request& req, common::Response& res) const;
  // The sign-in page, or with `handle` the login step.
  void HandleLogin(const common::Request& req, common::Response& res);
  void HandleCallback(const common::Request& req, common::Response& res);
  // Signs out on a same-origin POST only (the API's rules of crossSiteRequest); a GET is 405.
  void HandleLogout(const common::Request& req, common::Response& res);
  void HandleSessionInfo(const common::Request& req, common::Response& res);

  // Whether a request that acts on the session may come from another site: one a browser
  // marks as cross-site, or whose Origin is neither the request's own nor the base URL, or,
  // from a browser that sends neither, one without the dashboard script's X-Sorvane-Request: 1.
  bool crossSiteRequest(const common::Request& req) const;

  // Lets a request through to next only with a valid session whose tokens are fresh or
  // could be refreshed, and never when a browser marks it as coming from another site.
  Handler RequireAuth(Handler next);

  // New tokens for the session; without a refresh token nothing happens. The caller writes them.
  common::Result<void> refreshToken(const Context& ctx, OAuthSession& session);

  // The session with tokens fresh enough for a request, refreshed if need be; none when the
  // refresh failed, which ends the session. One refresh of a session runs at a time, here and
  // on the other nodes (its row is locked meanwhile): a refresh token is good for one use, so
  // requests arriving together wait for the refresh in flight and take its tokens.
  std::optional<OAuthSession> freshSession(const OAuthSession& session);

 private:
  // Resolves the account behind the handle, pushes the authorization request and sends the
  // browser to the authorization server.
  void startOAuthFlow(const std::string& handle, common::Response& res);

  // The in-process lock of each session being refreshed; an entry goes with its last holder.
  std::shared_ptr<std::mutex> refreshLock(const std::string& sessionID);
  std::mutex refreshLocksMu_;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> refreshLocks_;
};

// Whether the caller is the front end's script rather than a page load: an Accept asking for
// JSON, an /api/ path, or X-Requested-With "XMLHttpRequest".
bool isAPIRequest(const common::Request& req);

// Whether a handle may use the dashboard (DASHBOARD_ALLOWED_HANDLES); checked before a sign-in
// resolves anything, at its end and on every guarded request.
bool allowedHandle(const std::string& handle);

// A handle as typed in its key form: blanks and a leading "@" dropped, lower case, and the
// default handle domain appended when it has no dot.
std::string normalizeHandle(std::string_view typed);


// Whether an access token running out then is to be refreshed at now: less than 5 minutes
// left, or an expiry that was never set.
bool tokenNeedsRefresh(const common::Time& tokenExpiry, const common::Time& now);

// The origin the browser addressed: http for the local host names (localhost, 127.0.0.1,
// [::1] and the dashboard host's localhost form, with any port), which the listener serves
// itself, else https, as any other host is reached through a proxy that ended TLS.
std::string requestOrigin(const common::Request& req);


// Builds the manager: the cookie key decoded and checked, the private key parsed and its
// public half derived, the OAuth client created, the session store started on db.
common::Result<std::unique_ptr<OAuthManager>> NewOAuthManager(const OAuthConfig& config,
                                                              std::shared_ptr<storage::DB> db);

// Identity resolution, under the caller's context and without a time limit of its own.
// A handle to its DID through the handle resolver host.
common::Result<std::string> resolveHandle(const Context& ctx, std::string_view handle);
// A DID to the handle of its first "at://" alias.
common::Result<std::string> resolveDIDToHandle(const Context& ctx, std::string_view did);
// A DID to its PDS: the first service of type "AtprotoPersonalDataServer" or id "#atproto_pds".
common::Result<std::string> resolveDIDToService(const Context& ctx, std::string_view did);

}  // namespace auth
