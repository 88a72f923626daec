// The session cookie: its sealed value, its attributes, and reading it back into a session.
#include <gtest/gtest.h>

#include "auth/base64.h"
#include "auth/cookies.h"
#include "auth/oauth.h"
#include "keys.h"
#include "support/database.h"

namespace {

// The 64 hex digits spell 32 bytes, the key length of AES-256.
const std::string kSecret = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";

// Keys with different fill bytes always differ, which is all the wrong-key checks need: keyOf(7)
// seals and keyOf(8) must fail to open.
auth::CookieKey keyOf(unsigned char fill) {
  auth::CookieKey key;
  key.fill(fill);
  return key;
}

// Gathers every Set-Cookie field, so comparing the whole vector also proves how many were written.
// With none the result is empty, and a caller's .at(0) throws instead of reading past the end.
std::vector<std::string> setCookies(const common::Response& res) {
  std::vector<std::string> out;
  auto [begin, end] = res.headers.equal_range("Set-Cookie");
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Takes a list of pairs, not a map, so that one name can appear twice; emplace keeps both, as the
// test with two Cookie fields needs.
common::Request withHeaders(const HeaderList& headers) {
  common::Request req;
  for (const auto& [name, value] : headers) req.headers.emplace(name, value);
  return req;
}

TEST(SessionIDSealing, FormatAndRoundTrip) {
  auto id = auth::generateRandomID();
  ASSERT_TRUE(id);
  const auto key = keyOf(7);
  auto sealed = auth::encryptSessionID(*id, key);
  ASSERT_TRUE(sealed);
  // 12 bytes of nonce, 44 of id and 16 of tag make 72 bytes; 72 / 3 * 4 = 96 characters, with no
  // padding.
  EXPECT_EQ(sealed->size(), 96u);
  EXPECT_EQ(sealed->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  EXPECT_NE(*sealed, auth::encryptSessionID(*id, key).value_or("")) << "a fresh nonce each time";
  EXPECT_EQ(auth::decryptSessionID(*sealed, key).value_or(""), *id);

  // Independently: the first 12 bytes are the nonce, the rest AES-256-GCM output under the key.
  const std::string raw = authtest::fromBase64URL(*sealed);
  // Must hold before the pointers below reach into raw at offset 12 and the tag is cut out at
  // offset 56.
  ASSERT_EQ(raw.size(), 12 + 44 + 16u);
  // Opens the value with OpenSSL directly instead of decryptSessionID, so a layout mistake made
  // alike in sealing and opening would still show. No nonce length is set because GCM defaults to
  // 12 bytes.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(44, '\0');
  int n = 0;
  std::string tag = raw.substr(12 + 44);
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), reinterpret_cast<const unsigned char*>(raw.data()));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                    reinterpret_cast<const unsigned char*>(raw.data()) + 12, 44);
  // The tag has to be set before the final call, which returns 1 only when the tag matches. GCM
  // writes no bytes in that call, so the pointer at the end of plain is harmless.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &n), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(plain, *id);
}

TEST(SessionIDSealing, RefusesWhatWasNotSealedUnderTheKey) {
  const auto key = keyOf(7);
  auto sealed = auth::encryptSessionID("session-id", key);
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  // Character 20 opens the sixth group of four, which holds bytes 15 to 17. That lies behind the
  // 12-byte nonce, so the ciphertext itself changes; swapping between A and B guarantees a real
  // change.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  // The cases walk through the stages of opening: decoding, then length, then authentication.
  // Eleven bytes cannot hold the nonce; twelve hold exactly the nonce and leave nothing to
  // authenticate, so they fail at the last stage, as a changed ciphertext does.
  const std::pair<std::string, std::string> cases[] = {
      {"not base64!", "illegal base64 data at input byte "},
      {auth::Base64URL("short", false), "illegal base64 data at input byte "},  // padding required
      {auth::Base64URL("elevenbytes", true), "ciphertext too short"},
      {auth::Base64URL("twelve bytes", true), "cipher: message authentication failed"},
      {tampered, "cipher: message authentication failed"},
  };
  for (const auto& [text, error] : cases) {
    auto got = auth::decryptSessionID(text, key);
    ASSERT_FALSE(got) << text;
    // Only the start is compared for the decoding errors, since the position that follows depends
    // on the input.
    EXPECT_TRUE(got.error().message.starts_with(error)) << text << " gave " << got.error().message;
  }
  // A wrong key gives the same message as a changed value, so the error does not tell the two
  // apart.
  auto foreign = auth::decryptSessionID(*sealed, keyOf(8));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "cipher: message authentication failed");
}

TEST(Cookies, ValuesCannotAddAttributesOrFields) {
  // Semicolons, CR, LF, quotes, backslashes and the bytes of non-ASCII letters are dropped; what
  // remains is quoted if it holds a space or a comma. So "evil; Domain=example.com" loses its
  // semicolon and stays one quoted value.
  const std::pair<std::string, std::string> cases[] = {
      {"alice.example", "alice.example"},
      {"evil; Domain=example.com", "\"evil Domain=example.com\""},
      {"line\r\nSet-Cookie: x=1", "\"lineSet-Cookie: x=1\""},
      {"quo\"te\\d", "quoted"},
      {"a,b", "\"a,b\""},
      {"héllo", "hllo"},
  };
  for (const auto& [value, written] : cases) {
    common::Response res;
    // 31536000 seconds are 365 days, and the final false leaves Secure out of the expected text.
    auth::SetCookie(res, auth::Cookie{"last_handle", value, 31536000, false});
    EXPECT_EQ(setCookies(res), std::vector<std::string>{"last_handle=" + written +
                                                        "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"});
  }
}

TEST(Cookies, ReadsTheFirstWellFormedCookieOfThatName) {
  struct Case {
    std::vector<std::string> fields;
    std::optional<std::string> value;
  };
  // Names must match whole, so xlast_handle and last_handlex do not count. Quotes around a value
  // are removed, and a value with a backslash is passed over for the next one. Space around the
  // name and after the value is trimmed, but the space right after the equals sign stays, hence "
  // spaced".
  const Case cases[] = {
      {{"a=1; last_handle=alice; last_handle=bob"}, "alice"},
      {{"a=1", "last_handle=\"quoted\""}, "quoted"},
      {{" last_handle = spaced ;b=2"}, " spaced"},
      {{"last_handle=bad\\value; last_handle=good"}, "good"},
      {{"xlast_handle=no; last_handlex=no"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    common::Request req;
    // One header per entry, so the second case spreads its cookies over two Cookie fields.
    for (const auto& field : c.fields) req.headers.emplace("Cookie", field);
    EXPECT_EQ(auth::RequestCookie(req, "last_handle"), c.value) << (c.fields.empty() ? "" : c.fields[0]);
  }
}

class SessionCookieTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    manager = managerFor("https://dash.example");
  }

  // Returns null after recording the failure, so a caller should assert on the result before using
  // it. The streamed error() is evaluated only when the expectation fails, never on a successful
  // result.
  std::unique_ptr<auth::OAuthManager> managerFor(const std::string& base) {
    auto made = auth::NewOAuthManager({base + "/.well-known/oauth-client-metadata", base + "/auth/callback", kSecret,
                                       authtest::TestKey().privateJWK().dump(), base},
                                      db);
    EXPECT_TRUE(made) << made.error().message;
    return made ? std::move(*made) : nullptr;
  }

  // A live session and the cookie value that names it.
  std::pair<auth::OAuthSession, std::string> signedIn() {
    auto session = manager->sessions.CreateSession("did:plc:alice", "alice.example");
    EXPECT_TRUE(session);
    common::Response res;
    EXPECT_TRUE(manager->SetSessionCookie(res, session->ID));
    const std::string field = setCookies(res).at(0);
    // The first equals sign ends the cookie's name and the first semicolon ends its value; the
    // sealed value contains no semicolon.
    const std::size_t start = field.find('=') + 1;
    return {*session, field.substr(start, field.find(';') - start)};
  }

  std::unique_ptr<auth::OAuthManager> manager;
};

// Secure follows the configured address alone: a request's own word on its scheme is anyone's.
TEST_F(SessionCookieTest, AttributesAndTheSecureRule) {
  // The scheme decides and the port does not matter: https with port 8443 is still Secure.
  const std::pair<std::string, bool> cases[] = {
      {"https://dash.example", true},
      {"https://dash.example:8443", true},
      {"http://localhost:4321", false},
      {"http://127.0.0.1:4321", false},
  };
  for (const auto& [base, secure] : cases) {
    auto configured = managerFor(base);
    ASSERT_TRUE(configured);
    common::Response res;
    ASSERT_TRUE(configured->SetSessionCookie(res, "the-session-id"));
    auto fields = setCookies(res);
    ASSERT_EQ(fields.size(), 1u);
    const std::string& field = fields[0];
    ASSERT_TRUE(field.starts_with("sorvane_session=")) << field;
    // 16 is the length of "sorvane_session=", 15 letters and the equals sign.
    const std::string value = field.substr(16, field.find(';') - 16);
    EXPECT_EQ(field, "sorvane_session=" + value + "; Path=/; Max-Age=86400; HttpOnly" + (secure ? "; Secure" : "") +
                         "; SameSite=Lax");
    EXPECT_EQ(field.find("the-session-id"), std::string::npos) << "the id travels sealed only";
    EXPECT_EQ(auth::decryptSessionID(value, configured->cookieSecret).value_or(""), "the-session-id");
    common::Response cleared;
    configured->ClearSessionCookie(cleared);
    // Clearing has to follow the same Secure rule as setting, so both are checked for each
    // address.
    EXPECT_EQ(setCookies(cleared).at(0).find("; Secure") != std::string::npos, secure) << base;
  }
}

TEST_F(SessionCookieTest, ClearingCookie) {
  common::Response res;
  manager->ClearSessionCookie(res);
  // Max-Age=0 makes the browser drop the cookie. Name and Path match those used when setting it;
  // otherwise the browser would treat it as a different cookie.
  EXPECT_EQ(setCookies(res),
            std::vector<std::string>{"sorvane_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"});
}

TEST_F(SessionCookieTest, OnlyAnIntactCookieUnderOurKeyFindsTheSession) {
  auto [session, value] = signedIn();
  ASSERT_EQ(value.size(), 96u);
  auto found = manager->GetSessionFromCookie(withHeaders({{"Cookie", "sorvane_session=" + value}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, session.ID);
  EXPECT_EQ(found->Handle, "alice.example");

  std::string lastAltered = value;
  // 96 characters carry 72 bytes without padding, so even the last character holds six real bits
  // of the tag and changing it cannot go unnoticed.
  lastAltered.back() = lastAltered.back() == 'A' ? 'B' : 'A';
  auto foreign = auth::encryptSessionID(session.ID, keyOf(0x99));
  ASSERT_TRUE(foreign);
  // Besides altered and foreign values: an empty value, the right value under another name, and
  // the bare session id, which must not work unsealed.
  for (const std::string& cookie : {"sorvane_session=" + lastAltered, "sorvane_session=" + *foreign,
                                    std::string("sorvane_session="), "other=" + value, "sorvane_session=" + session.ID})
    EXPECT_FALSE(manager->GetSessionFromCookie(withHeaders({{"Cookie", cookie}}))) << cookie;
  EXPECT_FALSE(manager->GetSessionFromCookie(common::Request()));
}

TEST_F(SessionCookieTest, OnlyTheFirstSessionCookieIsRead) {
  auto [session, value] = signedIn();
  auto [other, otherValue] = signedIn();
  std::string broken = value;
  // Character 10 falls in the nonce, so authentication fails. The value is still a well-formed
  // cookie, so it is chosen and then refused; the good cookie behind it is not tried.
  broken[10] = broken[10] == 'A' ? 'B' : 'A';
  auto first = manager->GetSessionFromCookie(
      withHeaders({{"Cookie", "sorvane_session=" + value + "; sorvane_session=" + otherValue}}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, session.ID);
  EXPECT_FALSE(manager->GetSessionFromCookie(
      withHeaders({{"Cookie", "sorvane_session=" + broken}, {"Cookie", "sorvane_session=" + otherValue}})));
}

TEST_F(SessionCookieTest, AnExpiredSessionsCookieFindsNothing) {
  auto [session, value] = signedIn();
  // The cookie stays intact and still opens, so only the row's expiry can cause the refusal.
  ASSERT_TRUE(db->Exec("UPDATE oauth_sessions SET expires_at = NOW() - interval '1 second' WHERE id = $1", session.ID));
  EXPECT_FALSE(manager->GetSessionFromCookie(withHeaders({{"Cookie", "sorvane_session=" + value}})));
}

}  // namespace
