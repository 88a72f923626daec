// The signing pieces of the OAuth client, checked with OpenSSL directly: keys written and
// read as JWKs, ES256 tokens, DPoP proofs, client assertions and PKCE.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "auth/base64.h"
#include "auth/dpop.h"
#include "auth/jwk.h"
#include "auth/jwt.h"
#include "auth/pkce.h"
#include "keys.h"

namespace {

using authtest::fromBase64URL;
using authtest::publicKeyOf;
using authtest::splitJws;
using authtest::verifiesES256;
using nlohmann::json;

// Whole seconds since the Unix epoch, the unit of the iat and exp claims, so the token tests can
// compare a claim with the clock directly.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The bytes fb ff split into the six-bit groups 62, 63 and 60, written "-", "_" and "8". That
// covers both characters in which the URL alphabet differs from the standard one, and two bytes
// leave room for one "=".
TEST(Base64URL, EncodesWithAndWithoutPadding) {
  EXPECT_EQ(auth::Base64URL("\xfb\xff", true), "-_8=");
  EXPECT_EQ(auth::Base64URL("\xfb\xff", false), "-_8");
  EXPECT_EQ(auth::Base64URL("abc", true), "YWJj");
  EXPECT_EQ(auth::Base64URL("a", true), "YQ==");
  EXPECT_EQ(auth::Base64URL("", true), "");
}

TEST(Base64URL, DecodesStrictly) {
  struct Case {
    std::string text;
    bool pad;
    // nullopt marks a text that must be refused. An empty string is a real result, as the empty
    // text decodes to no bytes.
    std::optional<std::string> bytes;
  };
  // A single "Y" holds six bits, less than one byte, so it fails with or without padding. In
  // "YR==" the R is 17 (010001): its top two bits finish the byte and the other four should be
  // zero, as they are in "YQ==", where Q is 16 (010000).
  const Case cases[] = {
      {"-_8=", true, "\xfb\xff"},    {"-_8", false, "\xfb\xff"},   {"YQ==", true, "a"}, {"", true, ""},
      {"-_8", true, std::nullopt},                                  // padding missing
      {"-_8=", false, std::nullopt},                                // padding where none belongs
      {"+/8=", true, std::nullopt},                                 // the standard alphabet
      {"YQ=A", true, std::nullopt},                                 // "=" inside
      {"Y===", true, std::nullopt},  {"YR==", true, std::nullopt},  // unused bits set
      {"Y", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = auth::DecodeBase64URL(c.text, c.pad);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // Only the start of the message is fixed here; the byte position that follows is left open.
      EXPECT_TRUE(got.error().message.starts_with("illegal base64 data at input byte ")) << got.error().message;
    }
  }
}

TEST(JWK, ReadsAPrivateKeyAndWritesItsPublicHalf) {
  authtest::TestKey made;
  auto key = auth::ParseJWK(made.privateJWK("client-1").dump());
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_TRUE(key->isPrivate());
  EXPECT_EQ(key->kid(), "client-1");
  // Comparing whole JSON objects catches a missing, extra or altered member, including one with
  // different padding.
  EXPECT_EQ(key->ToJSON(), made.privateJWK("client-1"));

  auto pub = key->PublicKey();
  ASSERT_TRUE(pub) << pub.error().message;
  // The public half is a separate key object: it keeps the kid but must drop "d", while the key it
  // came from stays private.
  EXPECT_FALSE(pub->isPrivate());
  EXPECT_EQ(pub->ToJSON(), made.publicJWK("client-1"));
  EXPECT_FALSE(pub->ToJSON().contains("d"));
  // The parsed key is the same key: OpenSSL's own comparison.
  EXPECT_EQ(EVP_PKEY_eq(key->pkey(), made.key.get()), 1);
}

TEST(JWK, RefusesKeysThatAreNotP256OrDoNotHoldTogether) {
  authtest::TestKey made, other;
  // Builds a private JWK with one member changed, or removed when the value is null, so each case
  // that uses it has one fault and the expected message can only come from that fault.
  auto with = [&](const char* member, json value) {
    json j = made.privateJWK();
    if (value.is_null())
      j.erase(member);
    else
      j[member] = value;
    return j.dump();
  };
  // Both borrowed values are well formed, 32 bytes each, so they get past the decoding and length
  // checks. The other key's x beside this key's y gives a point off the curve; the other key's d
  // is a usable private number that belongs to a different public point.
  const std::string xOfOther = other.publicJWK().at("x");
  const std::string dOfOther = other.privateJWK().at("d");
  // Each message is a required prefix. "AAAA" is valid base64url but four characters carry 24
  // bits, hence "got 3", whereas "not base64!" already fails in decoding.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "[json.exception.parse_error"},
      {"[1]", "a JWK must be a JSON object"},
      {with("kty", "RSA"), "unsupported key type \"RSA\""},
      {with("crv", "P-384"), "unsupported curve \"P-384\""},
      {with("y", nullptr), "missing \"y\""},
      {with("x", "AAAA"), "invalid \"x\": expected 32 bytes, got 3"},
      {with("x", "not base64!"), "invalid \"x\": illegal base64 data"},
      {with("x", xOfOther), "invalid P-256 key: "},
      {with("d", dOfOther), "private key does not match the public point"},
  };
  for (const auto& [text, message] : cases) {
    auto key = auth::ParseJWK(text);
    ASSERT_FALSE(key) << text;
    EXPECT_TRUE(key.error().message.starts_with(message)) << text << " gave " << key.error().message;
    // The text after this prefix must give the reason, so a key refused for some other cause does
    // not pass as the off-curve case.
    if (message.starts_with("invalid P-256")) {
      EXPECT_NE(key.error().message.find("not on curve"), std::string::npos) << key.error().message;
    }
  }
}

TEST(JWK, GeneratedKeysAreFreshPrivateKeysThatReadBack) {
  auto a = auth::GenerateJWK();
  auto b = auth::GenerateJWK();
  // Both results are dereferenced below, so the test has to stop here if either generation failed.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->isPrivate());
  EXPECT_FALSE(a->kid().empty());
  EXPECT_NE(a->kid(), b->kid());
  EXPECT_NE(a->ToJSON().at("d"), b->ToJSON().at("d"));
  // Writing the key out and parsing it again must lose nothing: the key material is compared by
  // OpenSSL and the kid separately, since EVP_PKEY_eq knows nothing of it.
  auto back = auth::ParseJWK(a->ToJSON().dump());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(EVP_PKEY_eq(back->pkey(), a->pkey()), 1);
  EXPECT_EQ(back->kid(), a->kid());
}

TEST(JWT, SignsES256ThatOpenSSLVerifies) {
  authtest::TestKey made;
  auto key = auth::ParseJWK(made.privateJWK().dump());
  ASSERT_TRUE(key);
  // Non-ASCII letters, a slash and quotes need care in JSON, so this payload shows that text
  // survives serialising, encoding and decoding unchanged.
  const json claims = {{"sub", "did:plc:abc"}, {"n", 7}, {"text", "ünïcode / \"quoted\""}};
  auto token = auth::SignES256({{"typ", "JWT"}}, claims, *key);
  ASSERT_TRUE(token) << token.error().message;
  auto jws = splitJws(*token);
  // The caller passes only "typ"; SignES256 adds "alg" itself.
  EXPECT_EQ(jws.header, (json{{"alg", "ES256"}, {"typ", "JWT"}}));
  EXPECT_EQ(jws.claims, claims);
  EXPECT_TRUE(verifiesES256(jws, made.key.get()));

  // A verifier that accepted everything would satisfy the check above, so a foreign key and a
  // changed input must both fail.
  authtest::TestKey stranger;
  EXPECT_FALSE(verifiesES256(jws, stranger.key.get()));
  // Flipping the lowest bit is certain to change the last character of the signed text, while the
  // signature stays as it was.
  jws.signingInput.back() ^= 1;
  EXPECT_FALSE(verifiesES256(jws, made.key.get()));
}

// A public JWK parses without error, so the refusal has to come from SignES256, as a failed
// result.
TEST(JWT, APublicKeyCannotSign) {
  auto key = auth::ParseJWK(authtest::TestKey().publicJWK().dump());
  ASSERT_TRUE(key);
  EXPECT_FALSE(auth::SignES256({}, {{"a", 1}}, *key));
}

TEST(JWT, ClientAssertionNamesTheClientAndTheIssuer) {
  authtest::TestKey made;
  auto key = auth::ParseJWK(made.privateJWK("client-key-7").dump());
  ASSERT_TRUE(key);
  const std::string clientID = "https://dash.example/.well-known/oauth-client-metadata";
  auto first = auth::ClientAssertion(*key, clientID, "https://auth.example");
  // Same key, client and issuer as the first call, so a difference in jti can only come from the
  // assertion itself.
  auto second = auth::ClientAssertion(*key, clientID, "https://auth.example");
  ASSERT_TRUE(first && second);

  auto jws = splitJws(*first);
  // The verifying key is built from the public JWK alone, which is all an authorization server
  // holds of the client.
  EXPECT_TRUE(verifiesES256(jws, publicKeyOf(made.publicJWK()).get()));
  EXPECT_EQ(jws.header.at("alg"), "ES256");
  EXPECT_EQ(jws.header.at("kid"), "client-key-7");
  EXPECT_EQ(jws.claims.at("iss"), clientID);
  EXPECT_EQ(jws.claims.at("sub"), clientID);
  EXPECT_EQ(jws.claims.at("aud"), "https://auth.example");
  const int64_t iat = jws.claims.at("iat");
  // iat is taken while the assertion is made, so a few seconds of slack keep a slow run from
  // failing. The expiry is checked exactly because it is counted from iat and not from the clock.
  EXPECT_NEAR(double(iat), double(unixNow()), 5);
  EXPECT_EQ(jws.claims.at("exp").get<int64_t>(), iat + auth::kClientAssertionLifetimeSeconds);
  EXPECT_GE(jws.claims.at("jti").get<std::string>().size(), 16u);
  EXPECT_NE(jws.claims.at("jti"), splitJws(*second).claims.at("jti"));
}

TEST(DPoP, ProofCarriesItsPublicKeyAndBindsTheRequest) {
  auto key = auth::GenerateJWK();
  ASSERT_TRUE(key);
  struct Case {
    std::string url, nonce, token, htu;
  };
  // The second URL has a query and a fragment, and htu must come out without either. An empty
  // nonce or token stands for "none given".
  const Case cases[] = {
      {"https://auth.example/oauth/par", "", "", "https://auth.example/oauth/par"},
      {"https://auth.example/oauth/token?x=1#frag", "nonce-1", "", "https://auth.example/oauth/token"},
      {"https://pds.example/xrpc/com.atproto.server.getSession", "n2", "access-token-ABC",
       "https://pds.example/xrpc/com.atproto.server.getSession"},
  };
  // Collects the jti of every proof across the cases, all signed with one key; insert reports
  // false for an id seen before.
  std::set<std::string> ids;
  for (const auto& c : cases) {
    auto proof = auth::DPoPProof(*key, "POST", c.url, c.nonce, c.token);
    ASSERT_TRUE(proof) << proof.error().message;
    auto jws = splitJws(*proof);
    EXPECT_EQ(jws.header.at("typ"), "dpop+jwt");
    EXPECT_EQ(jws.header.at("alg"), "ES256");
    // The verifier learns the key from the proof's own header, so the public JWK must be there in
    // full and the private "d" must not.
    const json& jwk = jws.header.at("jwk");
    EXPECT_FALSE(jwk.contains("d")) << "the proof must not carry the private key";
    // The key in the header verifies the proof and is the signer's own.
    auto headerKey = publicKeyOf(jwk);
    EXPECT_TRUE(verifiesES256(jws, headerKey.get())) << c.url;
    EXPECT_EQ(EVP_PKEY_eq(headerKey.get(), key->pkey()), 1);

    EXPECT_EQ(jws.claims.at("htm"), "POST");
    EXPECT_EQ(jws.claims.at("htu"), c.htu);
    EXPECT_NEAR(double(jws.claims.at("iat").get<int64_t>()), double(unixNow()), 5);
    EXPECT_TRUE(ids.insert(jws.claims.at("jti").get<std::string>()).second) << "jti repeated";
    // Without a nonce the claim must be left out altogether; an empty string in its place would
    // fail this check.
    if (c.nonce.empty())
      EXPECT_FALSE(jws.claims.contains("nonce"));
    else
      EXPECT_EQ(jws.claims.at("nonce"), c.nonce);
    // ath ties the proof to one access token: it is the SHA-256 of the token's text in base64url,
    // and it is absent when no token is sent.
    if (c.token.empty())
      EXPECT_FALSE(jws.claims.contains("ath"));
    else
      EXPECT_EQ(jws.claims.at("ath"), authtest::toBase64URL(authtest::sha256(c.token)));
  }
}

TEST(PKCE, ChallengeIsTheS256OfARandomVerifier) {
  auto a = auth::NewPKCE();
  auto b = auth::NewPKCE();
  ASSERT_TRUE(a && b);
  EXPECT_STREQ(auth::PKCE::kMethod, "S256");
  // 43 is the shortest verifier PKCE allows and the length of 32 bytes in unpadded base64url: 256
  // bits at six per character, rounded up.
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
            std::string::npos);
  // The hash is taken over the verifier's characters as sent, not over bytes decoded from them.
  EXPECT_EQ(a->challenge, authtest::toBase64URL(authtest::sha256(a->verifier)));
  EXPECT_NE(a->verifier, b->verifier);
}

}  // namespace
