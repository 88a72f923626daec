// The sign-in configuration: the two secrets from the environment or "oauth.env", the
// client id of a confidential and of a loopback client, the cookie key's hexadecimal form,
// and the order of the manager's checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "auth/oauth.h"
#include "keys.h"
#include "support/database.h"

namespace {

namespace fs = std::filesystem;

// 64 digits, so 32 bytes: the first is 0x00, the second 0x11 and the last 0xff, which the final
// test reads back.
const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Each test runs in a fresh working directory of its own, with neither variable set.
class OAuthConfigTest : public ::testing::Test {
 protected:
  // The working directory is changed because "oauth.env" is looked up there. The process id in the
  // name keeps parallel runs apart, and what an earlier run with the same id left behind is
  // removed first. Unsetting the variables keeps the caller's own environment out of the results.
  void SetUp() override {
    previous = fs::current_path();
    dir = fs::temp_directory_path() / ("auth-config-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
    unsetenv("OAUTH_COOKIE_SECRET");
    unsetenv("OAUTH_PRIVATE_JWK");
  }
  // Steps out of the directory before deleting it, so the process is not left in one that no
  // longer exists.
  void TearDown() override {
    fs::current_path(previous);
    fs::remove_all(dir);
    unsetenv("OAUTH_COOKIE_SECRET");
    unsetenv("OAUTH_PRIVATE_JWK");
  }
  // Binary mode keeps "\r\n" as written on any platform. The temporary stream closes at the end of
  // the statement, so the text is on disk before the configuration is loaded.
  void writeEnvFile(const std::string& text) { std::ofstream(dir / "oauth.env", std::ios::binary) << text; }

  fs::path previous;
  fs::path dir;
};

// No file is written here, so both secrets can only come from the environment; the client id and
// redirect URI are the base URL, port included, plus a fixed path.
TEST_F(OAuthConfigTest, AddressesComeFromTheBaseURL) {
  setenv("OAUTH_COOKIE_SECRET", "env-secret", 1);
  setenv("OAUTH_PRIVATE_JWK", "env-jwk", 1);
  auto config = auth::LoadOAuthConfig("https://dash.example:8443");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->ClientID, "https://dash.example:8443/.well-known/oauth-client-metadata");
  EXPECT_EQ(config->RedirectURI, "https://dash.example:8443/auth/callback");
  EXPECT_EQ(config->BaseURL, "https://dash.example:8443");
  EXPECT_EQ(config->CookieSecret, "env-secret");
  EXPECT_EQ(config->PrivateJWK, "env-jwk");
  EXPECT_FALSE(config->Loopback);
}

// A base URL on a loopback address makes the client a loopback one, named by its redirect
// URI and scope; any other base URL keeps the client metadata document.
TEST_F(OAuthConfigTest, ALoopbackBaseURLGivesTheLoopbackClientID) {
  setenv("OAUTH_COOKIE_SECRET", "env-secret", 1);
  setenv("OAUTH_PRIVATE_JWK", "env-jwk", 1);
  auto config = auth::LoadOAuthConfig("http://127.0.0.1:4321");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_TRUE(config->Loopback);
  // The redirect URI is percent-encoded inside the query: ":" becomes %3A and "/" becomes %2F.
  EXPECT_EQ(config->ClientID, "http://localhost?redirect_uri=http%3A%2F%2F127.0.0.1%3A4321%2Fauth%2Fcallback&scope=atproto");
  EXPECT_EQ(config->RedirectURI, "http://127.0.0.1:4321/auth/callback");

  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:4321", true},   {"http://127.0.0.1", true},          {"http://[::1]:8080", true},
      {"http://localhost:4321", false},  {"https://127.0.0.1:4321", false},   {"http://127.0.0.1:", false},
      {"http://127.0.0.1:43x", false},   {"http://127.0.0.10:4321", false},  {"https://dash.example", false},
  };
  for (auto [url, loopback] : cases) EXPECT_EQ(auth::isLoopbackBaseURL(url), loopback) << url;
}

// The file holds different values for both keys, so a value taken from it would show.
TEST_F(OAuthConfigTest, FileIsNotReadWhenTheEnvironmentHasBoth) {
  setenv("OAUTH_COOKIE_SECRET", "env-secret", 1);
  setenv("OAUTH_PRIVATE_JWK", "env-jwk", 1);
  writeEnvFile("OAUTH_COOKIE_SECRET=file-secret\nOAUTH_PRIVATE_JWK=file-jwk\n");
  auto config = auth::LoadOAuthConfig("http://localhost:4321");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->CookieSecret, "env-secret");
  EXPECT_EQ(config->PrivateJWK, "env-jwk");
}

// Each key is settled by itself: the file supplies the missing cookie secret, yet its JWK does not
// replace the one already set.
TEST_F(OAuthConfigTest, TheEnvironmentWinsOverTheFileKeyByKey) {
  setenv("OAUTH_PRIVATE_JWK", "env-jwk", 1);
  writeEnvFile("OAUTH_PRIVATE_JWK=file-jwk\nOAUTH_COOKIE_SECRET=file-secret\n");
  auto config = auth::LoadOAuthConfig("http://localhost:4321");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->PrivateJWK, "env-jwk");
  EXPECT_EQ(config->CookieSecret, "file-secret");
}

// Here the file has no line for the JWK at all, and reading it must not blank the environment's
// value.
TEST_F(OAuthConfigTest, AKeyTheFileLacksKeepsTheEnvironmentsValue) {
  setenv("OAUTH_PRIVATE_JWK", "env-jwk", 1);
  writeEnvFile("OAUTH_COOKIE_SECRET=file-secret\n");
  auto config = auth::LoadOAuthConfig("http://localhost:4321");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->PrivateJWK, "env-jwk");
  EXPECT_EQ(config->CookieSecret, "file-secret");
}

// The cookie secret is set twice, so "first" would surface if the earlier line won. The last line
// has no newline at its end and must still be read.
TEST_F(OAuthConfigTest, FileReadingRules) {
  writeEnvFile(
      "# OAUTH_COOKIE_SECRET=commented\n"
      "\n"
      "   \t\n"
      "OAUTH_COOKIE_SECRET\n"                // no "=": skipped
      "  OAUTH_COOKIE_SECRET = first  \r\n"  // trimmed on both sides
      "OTHER_KEY=ignored\n"
      "OAUTH_PRIVATE_JWK = '{\"kty\":\"EC\"}' \n"  // surrounding quotes go
      "OAUTH_COOKIE_SECRET=a=b==c");                 // a later line wins; only the first "=" splits
  auto config = auth::LoadOAuthConfig("http://localhost:4321");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->CookieSecret, "a=b==c");
  EXPECT_EQ(config->PrivateJWK, "{\"kty\":\"EC\"}");
}

// The cookie secret is checked first, so with both missing only that one is named; setting it
// moves the error on to the key.
TEST_F(OAuthConfigTest, MissingSecretsAreNamed) {
  auto none = auth::LoadOAuthConfig("http://localhost:4321");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "OAUTH_COOKIE_SECRET not configured");

  setenv("OAUTH_COOKIE_SECRET", "env-secret", 1);
  auto noKey = auth::LoadOAuthConfig("http://localhost:4321");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message, "OAUTH_PRIVATE_JWK not configured");

  // A file line with an empty value counts as unset.
  unsetenv("OAUTH_PRIVATE_JWK");
  writeEnvFile("OAUTH_PRIVATE_JWK=\n");
  auto emptied = auth::LoadOAuthConfig("http://localhost:4321");
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error().message, "OAUTH_PRIVATE_JWK not configured");
}

// An empty error marks a case that must decode. The empty string is one of these and gives no
// bytes rather than an error.
TEST(ParseHexSecret, Cases) {
  struct Case {
    std::string text;
    std::string bytes;
    std::string error;
  };
  // The length 3 is given because the leading zero byte would otherwise end the string at once.
  // "12 4" has an even length, so it passes that check and fails on the space, which the message
  // quotes as it is.
  const Case cases[] = {
      {"", "", ""},
      {"00ff7F", std::string("\x00\xff\x7f", 3), ""},
      {"aBcD", "\xab\xcd", ""},
      {"abc", "", "hex string must have even length"},
      {"0g", "", "invalid hex character: g"},
      {"x0", "", "invalid hex character: x"},
      {"12 4", "", "invalid hex character:  "},
  };
  for (const auto& c : cases) {
    auto got = auth::parseHexSecret(c.text);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}

class NewOAuthManagerTest : public support::DatabaseTest {
 protected:
  // The values go in by position: client id, redirect URI, cookie secret, private JWK, base URL.
  // Tests vary the two secrets here and change other fields on the returned copy.
  auth::OAuthConfig config(std::string secret, std::string jwk) {
    return {"https://dash.example/.well-known/oauth-client-metadata", "https://dash.example/auth/callback",
            std::move(secret), std::move(jwk), "https://dash.example"};
  }
  authtest::TestKey key;
};

// Checks run in the order cookie secret digits, secret length, JWK, then client. Pairing a bad
// secret with "not even json" proves it: if the key were parsed first, its error would appear
// instead.
TEST_F(NewOAuthManagerTest, RefusesWhatItCannotUseInOrder) {
  const std::string jwk = key.privateJWK().dump();
  struct Case {
    auth::OAuthConfig config;
    std::string error;
  };
  // Secret and key are good in these two, so the emptied field is the only reason left to refuse.
  auto noClientID = config(kSecret, jwk);
  noClientID.ClientID.clear();
  auto noRedirect = config(kSecret, jwk);
  noRedirect.RedirectURI.clear();
  // Dropping one digit leaves 63, an odd count; dropping two leaves 31 bytes. "zz" replaces two
  // digits to keep the length right, so only the characters are wrong. The public JWK parses, but
  // has no private part to sign with.
  const Case cases[] = {
      {config(kSecret.substr(1), "not even json"), "invalid cookie secret: hex string must have even length"},
      {config(kSecret.substr(2), "not even json"), "cookie secret must be 32 bytes, got 31"},
      {config(kSecret + "00", jwk), "cookie secret must be 32 bytes, got 33"},
      {config("zz" + kSecret.substr(2), jwk), "invalid cookie secret: invalid hex character: z"},
      {config(kSecret, R"({"kty":"RSA"})"), "invalid private JWK: unsupported key type \"RSA\""},
      {config(kSecret, key.publicJWK().dump()),
       "failed to create OAuth client: client key is not an elliptic-curve private key"},
      {noClientID, "failed to create OAuth client: client id is empty"},
      {noRedirect, "failed to create OAuth client: redirect URI is empty"},
  };
  for (const auto& c : cases) {
    auto manager = auth::NewOAuthManager(c.config, db);
    ASSERT_FALSE(manager) << c.error;
    EXPECT_EQ(manager.error().message, c.error);
  }
}

TEST_F(NewOAuthManagerTest, BuildsFromAGoodConfiguration) {
  // An upper-case secret must decode to the same bytes as the lower-case one. The cast matters
  // because toupper is undefined for negative char values.
  std::string upper = kSecret;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto manager = auth::NewOAuthManager(config(upper, key.privateJWK("k1").dump()), db);
  ASSERT_TRUE(manager) << manager.error().message;
  const auth::OAuthManager& m = **manager;
  EXPECT_EQ(m.clientID, "https://dash.example/.well-known/oauth-client-metadata");
  EXPECT_EQ(m.redirectURI, "https://dash.example/auth/callback");
  EXPECT_EQ(m.allowedScope, "atproto");
  // First, second and last byte show that the whole secret arrived in order.
  EXPECT_EQ(m.cookieSecret[0], 0x00);
  EXPECT_EQ(m.cookieSecret[1], 0x11);
  EXPECT_EQ(m.cookieSecret[31], 0xff);
  EXPECT_TRUE(m.privateJWK.isPrivate());
  // The public key must keep the key id "k1" and equal the public form exactly, so a private
  // member left in it would fail the comparison.
  EXPECT_EQ(m.publicJWK.ToJSON(), key.publicJWK("k1"));
}

}  // namespace
