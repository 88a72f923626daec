/*
 * Keeps sign-ins in two places: pending ones in a map in memory, guarded by mu, and finished
 * sessions in the oauth_sessions table, with their tokens and DPoP key encrypted. A sign-in is
 * parked by SavePending and taken back once by GetPending; CreateSession then inserts a bare row,
 * and UpdateSession or UpdateLocked fills in the tokens. The SQL helpers are templates, so the
 * same code runs on the pool or inside a transaction. A background thread clears out what has
 * expired in both places.
 */
#include "auth/oauth_session.h"

#include <condition_variable>

namespace auth {

using storage::NullableString;
using storage::NullableTime;
using storage::StringValue;
using storage::TimeValue;

namespace {

// The order must match the Scan call in readSession, which assigns columns by position.
constexpr std::string_view kSessionColumns =
    "id, did, handle, created_at, expires_at, access_token, refresh_token, token_expiry, dpop_private_jwk, "
    "dpop_authserver_nonce, dpop_pds_nonce, pds_url, authserver_iss";

// The unexpired session with that id, secrets unsealed, read through `on` (the pool or a
// transaction); `lock` adds FOR UPDATE.
template <class On>
std::optional<OAuthSession> readSession(On& on, std::string_view id, const CookieKey& key, bool lock) {
  OAuthSession s;
  // These columns may be NULL: CreateSession does not set them, so a new row lacks them until the
  // first update.
  std::optional<std::string> accessToken, refreshToken, dpopKey, authserverNonce, pdsNonce, pdsURL, issuer;
  std::optional<common::Time> tokenExpiry;
  auto scanned = on.QueryRow("SELECT " + std::string(kSessionColumns) +
                                 " FROM oauth_sessions WHERE id = $1 AND expires_at > NOW()" +
                                 (lock ? " FOR UPDATE" : ""),
                             id)
                     .Scan(&s.ID, &s.DID, &s.Handle, &s.CreatedAt, &s.ExpiresAt, &accessToken, &refreshToken,
                           &tokenExpiry, &dpopKey, &authserverNonce, &pdsNonce, &pdsURL, &issuer);
  // No such row, an expired row and a failed query look the same to the caller.
  if (!scanned) return std::nullopt;
  // A value that does not unseal (another key, damage) reads as empty.
  auto unseal = [&key](const std::optional<std::string>& sealed) {
    if (!sealed || sealed->empty()) return std::string();
    return decryptSessionID(*sealed, key).value_or(std::string());
  };
  s.AccessToken = unseal(accessToken);
  s.RefreshToken = unseal(refreshToken);
  s.TokenExpiry = TimeValue(tokenExpiry);
  s.DpopPrivateJWK = unseal(dpopKey);
  s.DpopAuthserverNonce = StringValue(authserverNonce);
  s.DpopPdsNonce = StringValue(pdsNonce);
  s.PdsURL = StringValue(pdsURL);
  s.AuthserverIss = StringValue(issuer);
  return s;
}

// Writes the session's token, key, nonce and server columns through `on`.
template <class On>
common::Result<void> writeSession(On& on, const OAuthSession& s, const CookieKey& key) {
  // A secret that cannot be sealed is not written at all, rather than written in the clear.
  auto seal = [&key](const std::string& secret) -> common::Result<storage::Param> {
    if (secret.empty()) return storage::Param{};
    auto sealed = encryptSessionID(secret, key);
    if (!sealed) return std::unexpected(sealed.error());
    return storage::Param{std::move(*sealed)};
  };
  auto accessToken = seal(s.AccessToken);
  if (!accessToken) return std::unexpected(accessToken.error());
  auto refreshToken = seal(s.RefreshToken);
  if (!refreshToken) return std::unexpected(refreshToken.error());
  auto dpopKey = seal(s.DpopPrivateJWK);
  if (!dpopKey) return std::unexpected(dpopKey.error());
  // The three secrets are sealed before this statement, so a sealing failure leaves the row as it
  // was. expires_at is not among the columns: new tokens do not prolong a session.
  auto updated = on.Exec(
      "UPDATE oauth_sessions SET access_token = $2, refresh_token = $3, token_expiry = $4, dpop_private_jwk = $5, "
      "dpop_authserver_nonce = $6, dpop_pds_nonce = $7, pds_url = $8, authserver_iss = $9 WHERE id = $1",
      s.ID, *accessToken, *refreshToken, NullableTime(s.TokenExpiry), *dpopKey, NullableString(s.DpopAuthserverNonce),
      NullableString(s.DpopPdsNonce), NullableString(s.PdsURL), NullableString(s.AuthserverIss));
  if (!updated) return std::unexpected(updated.error());
  return {};
}

template <class On>
common::Result<void> deleteSession(On& on, std::string_view id) {
  auto deleted = on.Exec("DELETE FROM oauth_sessions WHERE id = $1", id);
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

// The comparison is strict: an entry exactly kPendingLifetime old still counts as fresh.
bool stale(const PendingAuth& auth, common::Time now) { return now.instant - auth.CreatedAt.instant > kPendingLifetime; }

}  // namespace

void writeJson(common::json::Writer& w, const SessionInfo& info) {
  w.field("did", info.DID).field("handle", info.Handle).field("expires_at", info.ExpiresAt);
}

SessionStore::SessionStore(std::shared_ptr<storage::DB> database, const CookieKey& cookieKey)
    : db(std::move(database)), key(cookieKey) {
  // Started in the constructor body, once db and key are set. A jthread requests a stop and joins
  // when destroyed, and the stop token wakes the wait below, so shutdown need not sit out an
  // interval.
  cleanupTask = std::jthread([this](std::stop_token stop) {
    std::mutex sleepMu;
    std::condition_variable_any wake;
    std::unique_lock lock(sleepMu);
    // The predicate is constantly false, so wait_for returns false both on timeout and on a stop;
    // the second test tells them apart. Spurious wakeups just resume the wait. The first cleanup
    // comes one full interval after the start.
    while (!wake.wait_for(lock, stop, kCleanupInterval, [] { return false; }) && !stop.stop_requested())
      cleanup(common::Time::Now());
  });
}

bool SessionStore::SavePending(const std::string& state, PendingAuth auth) {
  auth.CreatedAt = common::Time::Now();
  std::lock_guard lock(mu);
  // A state already in the map is replaced and does not make it grow, so it is let in even at the
  // limit. For a new one, stale entries are swept out first, and the sign-in is turned away with
  // false if that frees no room.
  if (pending.size() >= kMaxPending && !pending.contains(state)) {
    std::erase_if(pending, [&](const auto& entry) { return stale(entry.second, auth.CreatedAt); });
    if (pending.size() >= kMaxPending) return false;
  }
  pending.insert_or_assign(state, std::move(auth));
  return true;
}

std::optional<PendingAuth> SessionStore::GetPending(const std::string& state) {
  std::lock_guard lock(mu);
  auto it = pending.find(state);
  if (it == pending.end()) return std::nullopt;
  PendingAuth auth = std::move(it->second);
  // Erased before the age check, so a state works once at most: a second callback with it finds
  // nothing, whether the first was in time or not.
  pending.erase(it);
  if (stale(auth, common::Time::Now())) return std::nullopt;
  return auth;
}

common::Result<OAuthSession> SessionStore::CreateSession(std::string_view did, std::string_view handle) {
  auto id = generateRandomID();
  if (!id) return std::unexpected(id.error());
  OAuthSession session;
  session.ID = std::move(*id);
  session.DID = did;
  session.Handle = handle;
  session.CreatedAt = common::Time::Now();
  // The expiry is set by this process's clock but judged by the database's NOW() when the session
  // is read or cleaned up.
  session.ExpiresAt = session.CreatedAt.Add(kSessionLifetime);
  auto inserted =
      db->Exec("INSERT INTO oauth_sessions (id, did, handle, created_at, expires_at) VALUES ($1, $2, $3, $4, $5)",
               session.ID, session.DID, session.Handle, session.CreatedAt, session.ExpiresAt);
  if (!inserted) return std::unexpected(inserted.error());
  return session;
}

std::optional<OAuthSession> SessionStore::GetSession(std::string_view id) { return readSession(*db, id, key, false); }

// A failed write is only logged, so the caller cannot tell that the stored row still has the old
// values.
void SessionStore::UpdateSession(const OAuthSession& s) {
  common::logIfFailed(writeSession(*db, s, key), "OAuth: failed to update session");
}

std::optional<OAuthSession> SessionStore::UpdateLocked(std::string_view id,
                                                       const std::function<bool(OAuthSession&)>& update) {
  auto tx = db->Begin();
  common::logIfFailed(tx, "OAuth: failed to lock session");
  if (!tx) return std::nullopt;
  // FOR UPDATE holds the row until the transaction ends, so a second UpdateLocked for this id
  // waits here and then reads what the first one committed.
  auto session = readSession(*tx, id, key, true);
  if (!session) return std::nullopt;
  // Runs while the row is locked. The callback should change the session it is given and not call
  // UpdateSession or DeleteSession for the same id, which go through the pool and would wait for
  // this lock. Returning false asks for the row to be deleted.
  const bool keep = update(*session);
  common::Result<void> written = keep ? writeSession(*tx, *session, key) : deleteSession(*tx, id);
  if (written) written = tx->Commit();
  common::logIfFailed(written, "OAuth: failed to update session");
  // None means the session was deleted or the change was not confirmed as stored; the updated
  // session is handed out only after a successful commit.
  if (!written || !keep) return std::nullopt;
  return session;
}

void SessionStore::DeleteSession(std::string_view id) {
  common::logIfFailed(deleteSession(*db, id), "OAuth: failed to delete session");
}

void SessionStore::cleanup(common::Time now) {
  common::logIfFailed(db->Exec("DELETE FROM oauth_sessions WHERE expires_at < NOW()"),
                      "OAuth: failed to delete expired sessions");
  // Taken after the DELETE, so SavePending and GetPending do not wait on the database. The now
  // argument serves the pending entries alone.
  std::lock_guard lock(mu);
  std::erase_if(pending, [&](const auto& entry) { return stale(entry.second, now); });
}

}  // namespace auth
