#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "auth/session_crypto.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/time.h"
#include "storage/db.h"

namespace auth {

// One sign-in between the login step and the callback, kept in memory only.
struct PendingAuth {
  std::string State;  // the OAuth state of the pushed request; the key of the pending table
  std::string PkceVerifier;
  std::string DpopPrivateJWK;  // JWK text with the private part
  std::string DpopNonce;       // the authorization server's nonce from the pushed request, may be empty
  std::string DID;
  std::string PdsURL;
  std::string AuthserverIss;
  common::Time CreatedAt;
};

// A signed-in session: one row of `oauth_sessions`, each field in the column of its name.
struct OAuthSession {
  std::string ID;
  std::string DID;
  std::string Handle;
  common::Time CreatedAt;
  common::Time ExpiresAt;
  std::string AccessToken;
  std::string RefreshToken;
  common::Time TokenExpiry;
  std::string DpopPrivateJWK;
  std::string DpopAuthserverNonce;
  std::string DpopPdsNonce;  // kept with the session; no operation of the service sets it
  std::string PdsURL;
  std::string AuthserverIss;
};

// What /auth/session tells the front end: {"did", "handle", "expires_at"}.
struct SessionInfo {
  std::string DID;
  std::string Handle;
  common::Time ExpiresAt;
};
void writeJson(common::json::Writer& w, const SessionInfo& info);

inline constexpr auto kSessionLifetime = std::chrono::hours(24);
inline constexpr auto kCleanupInterval = std::chrono::minutes(5);
// Time enough to consent at the authorization server; a sign-in not back by then starts anew.
inline constexpr auto kPendingLifetime = std::chrono::minutes(5);
// Pending sign-ins held at once: anyone can start one, so a full table refuses new ones
// (those under way are the operators' own, whom a flood must not push out).
inline constexpr std::size_t kMaxPending = 64;

// Pending sign-ins in memory and sessions in the database. Secret columns (access_token,
// refresh_token, dpop_private_jwk) are sealed under the cookie key before they are written.
// A task started with the store removes expired sessions and stale sign-ins every 5
// minutes; it stops when the store is destroyed. A stale sign-in is never handed out.
class SessionStore {
 public:
  SessionStore(std::shared_ptr<storage::DB> db, const CookieKey& key);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Stamps CreatedAt with the current time and stores the entry under state, replacing any;
  // false, storing nothing, when kMaxPending fresh sign-ins are pending already.
  [[nodiscard]] bool SavePending(const std::string& state, PendingAuth auth);
  // Takes the entry out: a state can be used once, and not once it is stale.
  std::optional<PendingAuth> GetPending(const std::string& state);

  // A new session of 24 hours, inserted without tokens.
  common::Result<OAuthSession> CreateSession(std::string_view did, std::string_view handle);
  // The unexpired session with that id, secrets unsealed; none on any failure.
  std::optional<OAuthSession> GetSession(std::string_view id);
  // Writes the token, key, nonce and server fields of the session's row; failures are logged.
  void UpdateSession(const OAuthSession& session);
  // Runs `update` on the unexpired session with that id while its row is locked (FOR UPDATE
  // in a transaction of its own), so that among all nodes one update of a session runs at a
  // time and each sees what the last one left. What `update` leaves is written in the same
  // transaction; when it answers false the session is deleted instead. Gives the session after
  // it: none when there was none, `update` answered false, or the database failed.
  std::optional<OAuthSession> UpdateLocked(std::string_view id, const std::function<bool(OAuthSession&)>& update);
  void DeleteSession(std::string_view id);

  // One cleanup pass: expired rows go, then pending sign-ins older than 10 minutes at now.
  void cleanup(common::Time now);

 private:
  std::shared_ptr<storage::DB> db;
  CookieKey key;
  std::unordered_map<std::string, PendingAuth> pending;
  std::mutex mu;             // guards pending; every access is exclusive
  std::jthread cleanupTask;  // last: it stops and is joined before the members above go
};

}  // namespace auth
