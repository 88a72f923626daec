// Sessions in `oauth_sessions` and pending sign-ins, against the real database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "auth/oauth_session.h"
#include "support/database.h"

namespace {

using namespace std::chrono_literals;

// Fills the whole key with one byte value, so two different fills give two different keys: the
// store works with 0x42, and 0x43 stands for a key it does not have.
auth::CookieKey keyOf(unsigned char fill) {
  auth::CookieKey key;
  key.fill(fill);
  return key;
}

// Sets nothing but the state. The tests that use it look at whether a sign-in is held or gone, not
// at its contents.
auth::PendingAuth pendingFor(std::string state) {
  auth::PendingAuth pending;
  pending.State = std::move(state);
  return pending;
}

class SessionStoreTest : public support::DatabaseTest {
 protected:
  // The table is emptied before the store is built, so row counts and reads of "the one row" in
  // the tests below speak of this test alone.
  void SetUp() override {
    TruncateAll();
    store = std::make_unique<auth::SessionStore>(db, key);
  }

  // Works on its own copy, so the caller's session keeps its empty token fields. The ID, DID,
  // handle and times are carried over, which is why UpdateSession finds the same row with either
  // of the two.
  auth::OAuthSession filled(auth::OAuthSession s) {
    s.AccessToken = "access-TOKEN-1234567890";
    s.RefreshToken = "refresh-TOKEN-0987654321";
    s.TokenExpiry = common::Time::FromUnix(1900000000, 123456);
    s.DpopPrivateJWK = R"({"kty":"EC","crv":"P-256","d":"PRIVATE-SCALAR-d","x":"xx","y":"yy"})";
    s.DpopAuthserverNonce = "as-nonce";
    s.DpopPdsNonce = "pds-nonce";
    s.PdsURL = "https://pds.example";
    s.AuthserverIss = "https://auth.example";
    return s;
  }

  // The stored text of a column, or "NULL".
  std::string column(const std::string& id, const std::string& name) {
    // An optional receives the value because most of the columns read here may be NULL, which a
    // plain string could not tell from empty text.
    std::optional<std::string> value;
    // A column name cannot be a bound parameter, so it is joined into the statement, and callers
    // pass fixed names; the ID is bound. The cast to text lets one helper read timestamps and
    // strings alike.
    auto scanned = db->QueryRow("SELECT " + name + "::text FROM oauth_sessions WHERE id = $1", id).Scan(&value);
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. After a failed scan
    // the test is marked failed and goes on with what value holds.
    EXPECT_TRUE(scanned) << (scanned ? "" : scanned.error().message);
    return value.value_or("NULL");
  }

  auth::CookieKey key = keyOf(0x42);
  std::unique_ptr<auth::SessionStore> store;
};

TEST_F(SessionStoreTest, NewSessionLastsADayWithoutTokens) {
  auto created = store->CreateSession("did:plc:alice", "alice.example");
  ASSERT_TRUE(created) << created.error().message;
  // 44 characters with padding is the length of base64 over 32 bytes: 32 bytes need 11 groups of
  // three, and 11 * 4 = 44. The alphabet checked below is the URL-safe one, with '-' and '_' for
  // '+' and '/'.
  EXPECT_EQ(created->ID.size(), 44u);
  EXPECT_EQ(created->ID.back(), '=');
  EXPECT_EQ(created->ID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  // An exact comparison, so both times must come from one reading of the clock. The creation time
  // itself is allowed 5 seconds of drift from the test's own reading.
  EXPECT_EQ(created->ExpiresAt.instant - created->CreatedAt.instant, 24h);
  EXPECT_NEAR(double(created->CreatedAt.UnixSeconds()), double(common::Time::Now().UnixSeconds()), 5);

  auto read = store->GetSession(created->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->DID, "did:plc:alice");
  EXPECT_EQ(read->Handle, "alice.example");
  // Equality after the round trip means CreateSession must hand out times no finer than what the
  // column keeps; otherwise the session in memory and the one read back would differ.
  EXPECT_EQ(read->CreatedAt, created->CreatedAt);
  EXPECT_EQ(read->ExpiresAt, created->ExpiresAt);
  EXPECT_EQ(read->AccessToken, "");
  EXPECT_TRUE(read->TokenExpiry.IsZero());
  for (const char* name : {"access_token", "refresh_token", "token_expiry", "dpop_private_jwk", "dpop_authserver_nonce",
                           "dpop_pds_nonce", "pds_url", "authserver_iss"})
    EXPECT_EQ(column(created->ID, name), "NULL") << name;

  // The same account may hold several sessions: a second sign-in gets its own ID and does not
  // reuse the first.
  auto other = store->CreateSession("did:plc:alice", "alice.example");
  ASSERT_TRUE(other);
  EXPECT_NE(other->ID, created->ID);
}

TEST_F(SessionStoreTest, SecretsAreStoredSealedAndReadBackInTheClear) {
  auto created = store->CreateSession("did:plc:alice", "alice.example");
  ASSERT_TRUE(created);
  const auth::OAuthSession full = filled(*created);
  store->UpdateSession(full);

  for (auto [name, secret] :
       {std::pair{"access_token", full.AccessToken}, std::pair{"refresh_token", full.RefreshToken},
        std::pair{"dpop_private_jwk", full.DpopPrivateJWK}}) {
    // Read straight from the table, past the store, because GetSession would already have unsealed
    // it.
    const std::string stored = column(full.ID, name);
    EXPECT_EQ(stored.find(secret), std::string::npos) << name << " holds the secret in the clear";
    // A fragment is looked for as well as the whole secret, so a value stored in the clear but cut
    // or wrapped would also be noticed.
    EXPECT_EQ(stored.find("TOKEN"), std::string::npos) << name;
    EXPECT_EQ(stored.find("PRIVATE"), std::string::npos) << name;
    // Sealing adds 28 bytes, and padded base64 rounds up to groups of three. For the 23-character
    // access token: (12 + 23 + 16 + 2) / 3 = 17 groups, times 4 = 68 characters.
    EXPECT_EQ(stored.size(), (12 + secret.size() + 16 + 2) / 3 * 4) << name;
    // The columns are sealed in the same format and with the same key as the session ID in the
    // cookie, so the cookie's function opens them.
    auto opened = auth::decryptSessionID(stored, key);
    ASSERT_TRUE(opened) << name;
    EXPECT_EQ(*opened, secret);
  }
  // The other columns are plain.
  EXPECT_EQ(column(full.ID, "dpop_authserver_nonce"), "as-nonce");
  EXPECT_EQ(column(full.ID, "pds_url"), "https://pds.example");
  // No text column of the table holds a secret.
  auto rows = db->Query("SELECT t::text FROM oauth_sessions t");
  ASSERT_TRUE(rows);
  // The cast of the row itself gives every column in one string, so a column added later is
  // covered too. Row 0 is the only row, as one session was created after the truncate.
  const std::string whole((*rows)[0].text(0));
  EXPECT_EQ(whole.find("TOKEN"), std::string::npos) << whole;
  EXPECT_EQ(whole.find("PRIVATE"), std::string::npos) << whole;

  auto read = store->GetSession(full.ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->AccessToken, full.AccessToken);
  EXPECT_EQ(read->RefreshToken, full.RefreshToken);
  EXPECT_EQ(read->TokenExpiry, full.TokenExpiry);
  EXPECT_EQ(read->DpopPrivateJWK, full.DpopPrivateJWK);
  EXPECT_EQ(read->DpopAuthserverNonce, "as-nonce");
  EXPECT_EQ(read->DpopPdsNonce, "pds-nonce");
  EXPECT_EQ(read->PdsURL, "https://pds.example");
  EXPECT_EQ(read->AuthserverIss, "https://auth.example");

  // Each write seals afresh.
  store->UpdateSession(full);
  // A failed unsealing becomes an empty string here and so fails the comparison below.
  auto again = auth::decryptSessionID(column(full.ID, "access_token"), key);
  EXPECT_EQ(again.value_or(""), full.AccessToken);
}

TEST_F(SessionStoreTest, EmptyFieldsAreWrittenAsNull) {
  auto created = store->CreateSession("did:plc:alice", "alice.example");
  ASSERT_TRUE(created);
  store->UpdateSession(filled(*created));
  // The second write carries empty fields over a full row. It must clear the columns; an update
  // that skipped empty fields would leave the old tokens in place.
  store->UpdateSession(*created);
  for (const char* name : {"access_token", "refresh_token", "token_expiry", "dpop_private_jwk", "dpop_authserver_nonce",
                           "dpop_pds_nonce", "pds_url", "authserver_iss"})
    EXPECT_EQ(column(created->ID, name), "NULL") << name;
  auto read = store->GetSession(created->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->RefreshToken, "");
  EXPECT_TRUE(read->TokenExpiry.IsZero());
}

TEST_F(SessionStoreTest, AValueThatDoesNotUnsealReadsAsEmpty) {
  auto created = store->CreateSession("did:plc:alice", "alice.example");
  ASSERT_TRUE(created);
  store->UpdateSession(filled(*created));
  // Well formed but sealed under 0x43, while the store holds 0x42. The refresh token below covers
  // the other case, text that was not sealed at all.
  auto foreign = auth::encryptSessionID("token-under-another-key", keyOf(0x43));
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(db->Exec("UPDATE oauth_sessions SET access_token = $2, refresh_token = 'plain-text' WHERE id = $1",
                       created->ID, *foreign));
  auto read = store->GetSession(created->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->AccessToken, "");
  EXPECT_EQ(read->RefreshToken, "");
  // One unreadable column empties its own field and nothing more: the session is still returned
  // and the key beside it still unseals.
  EXPECT_EQ(read->DpopPrivateJWK, filled(*created).DpopPrivateJWK);
}

TEST_F(SessionStoreTest, ExpiredRowIsInvisibleBeforeTheCleanup) {
  auto created = store->CreateSession("did:plc:alice", "alice.example");
  ASSERT_TRUE(created);
  // Expiry is moved by the database's clock. Five seconds ahead leaves room for the read that
  // follows, so the first check shows that a short remaining life still counts as live.
  ASSERT_TRUE(
      db->Exec("UPDATE oauth_sessions SET expires_at = NOW() + interval '5 seconds' WHERE id = $1", created->ID));
  EXPECT_TRUE(store->GetSession(created->ID));
  ASSERT_TRUE(
      db->Exec("UPDATE oauth_sessions SET expires_at = NOW() - interval '1 second' WHERE id = $1", created->ID));
  EXPECT_FALSE(store->GetSession(created->ID));
  EXPECT_EQ(column(created->ID, "did"), "did:plc:alice") << "the row stays until the cleanup";
}

TEST_F(SessionStoreTest, UnknownAndDeletedSessionsAreNone) {
  EXPECT_FALSE(store->GetSession("no-such-session"));
  auto created = store->CreateSession("did:plc:alice", "alice.example");
  ASSERT_TRUE(created);
  store->DeleteSession(created->ID);
  EXPECT_FALSE(store->GetSession(created->ID));
}

TEST_F(SessionStoreTest, CleanupRemovesExpiredRowsAndStaleSignIns) {
  auto expired = store->CreateSession("did:plc:old", "old.example");
  auto live = store->CreateSession("did:plc:new", "new.example");
  ASSERT_TRUE(expired && live);
  ASSERT_TRUE(
      db->Exec("UPDATE oauth_sessions SET expires_at = NOW() - interval '1 second' WHERE id = $1", expired->ID));

  store->cleanup(common::Time::Now());
  // Starts at -1 so that a count which was not written cannot pass for a real one.
  int64_t rows = -1;
  ASSERT_TRUE(db->QueryRow("SELECT COUNT(*) FROM oauth_sessions").Scan(&rows));
  EXPECT_EQ(rows, 1);
  EXPECT_TRUE(store->GetSession(live->ID));

  // A sign-in is dropped once it is more than 5 minutes old at the time of the pass.
  EXPECT_TRUE(store->SavePending("young", pendingFor("young")));
  // The time is an argument, so age is simulated by passing a later moment and no test has to
  // wait. At 4 minutes the sign-in stays, at 5 minutes and 1 second it goes.
  store->cleanup(common::Time::Now().Add(4min));
  EXPECT_TRUE(store->GetPending("young"));
  EXPECT_TRUE(store->SavePending("stale", pendingFor("stale")));
  store->cleanup(common::Time::Now().Add(5min + 1s));
  EXPECT_FALSE(store->GetPending("stale"));
}

// Anyone can start sign-ins: a full table refuses new ones and keeps those under way, and a
// state saved again takes no second place.
TEST_F(SessionStoreTest, PendingSignInsAreBounded) {
  // Fills the table to its limit with s0, s1 and so on. The states are distinct, because a
  // repeated one would not use up a place.
  for (std::size_t i = 0; i < auth::kMaxPending; ++i)
    ASSERT_TRUE(store->SavePending("s" + std::to_string(i), pendingFor("s" + std::to_string(i))));
  EXPECT_FALSE(store->SavePending("one-more", pendingFor("one-more")));
  EXPECT_TRUE(store->SavePending("s0", pendingFor("s0")));
  EXPECT_FALSE(store->GetPending("one-more"));
  // GetPending takes the entry out, and this is what frees the place that the next save uses.
  EXPECT_TRUE(store->GetPending("s0"));
  EXPECT_TRUE(store->SavePending("one-more", pendingFor("one-more"))) << "a place freed is taken";
  EXPECT_TRUE(store->GetPending("s" + std::to_string(auth::kMaxPending - 1)));
}

TEST_F(SessionStoreTest, PendingSignInIsUsedOnce) {
  auth::PendingAuth pending{.State = "state-1",
                            .PkceVerifier = "verifier",
                            .DpopPrivateJWK = "{}",
                            .DpopNonce = "nonce",
                            .DID = "did:plc:alice",
                            .PdsURL = "https://pds.example",
                            .AuthserverIss = "https://auth.example",
                            .CreatedAt = {}};
  // CreatedAt was left unset above, so the check against this time shows that SavePending stamps
  // the entry itself.
  const auto before = common::Time::Now();
  EXPECT_TRUE(store->SavePending("state-1", pending));
  auto first = store->GetPending("state-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->PkceVerifier, "verifier");
  EXPECT_EQ(first->DID, "did:plc:alice");
  EXPECT_GE(first->CreatedAt, before);
  EXPECT_FALSE(store->GetPending("state-1"));
  EXPECT_FALSE(store->GetPending("never-saved"));

  // A second save under the same state replaces the first.
  EXPECT_TRUE(store->SavePending("state-2", pending));
  pending.DID = "did:plc:bob";
  EXPECT_TRUE(store->SavePending("state-2", pending));
  EXPECT_EQ(store->GetPending("state-2").value_or(auth::PendingAuth{}).DID, "did:plc:bob");
}

TEST_F(SessionStoreTest, OnlyOneOfManyConcurrentCallbacksGetsTheSignIn) {
  // One round may happen to run its threads one after another; twenty rounds make a real overlap
  // likely. Each round saves anew because the winner has taken the entry out.
  for (int round = 0; round < 20; ++round) {
    EXPECT_TRUE(store->SavePending("race", pendingFor("race")));
    std::atomic<int> winners{0};
    std::vector<std::jthread> callbacks;
    for (int i = 0; i < 8; ++i)
      callbacks.emplace_back([&] {
        // Finding and removing must be one step under the store's lock. If they were two, several
        // of the eight threads could find the entry before the first one removed it.
        if (store->GetPending("race")) ++winners;
      });
    // Destroying a jthread joins it, so the count is read after the last thread has finished.
    callbacks.clear();
    EXPECT_EQ(winners.load(), 1);
  }
}

TEST(SessionInfo, JSONHasExactlyItsThreeKeysInOrder) {
  // 1700000000 is 22:13:20 UTC on 14 November 2023. The conversion to UTC gives the trailing Z
  // instead of the offset of the machine's own zone.
  const auth::SessionInfo info{"did:plc:alice", "alice.example", common::Time::FromUnix(1700000000).InUtc()};
  common::json::Writer w;
  w.value(info);
  // Compared as text and not as parsed JSON, since parsing would hide the order of the keys and
  // the newline at the end.
  EXPECT_EQ(std::move(w).finish(),
            "{\"did\":\"did:plc:alice\",\"handle\":\"alice.example\",\"expires_at\":\"2023-11-14T22:13:20Z\"}\n");
}

}  // namespace
