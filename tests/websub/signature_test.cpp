/*
 * Checks that a signature header is accepted just when it carries a known method and the full hash
 * of the body under the subscription's secret, and that secrets are derived repeatably from a key
 * and an id.
 */
#include "websub/signature.h"

#include <gtest/gtest.h>

#include "support/websub_hub.h"

namespace {

TEST(SignatureTest, AcceptsEachHashOfTheBodyUnderTheSecretOnly) {
  const std::string secret = websub::DeriveSecret("key", "0123456789abcdef0123456789abcdef");
  const std::string body = "<rss><channel><item><guid>1</guid></item></channel></rss>";
  for (const std::string method : {"sha1", "sha256", "sha384", "sha512"}) {
    const std::string good = support::HubSignature(method, secret, body);
    EXPECT_TRUE(websub::SignatureValid(good, secret, body)) << method;
    // A single trailing space changes the hash, so the check has to run on the body exactly as
    // received.
    EXPECT_FALSE(websub::SignatureValid(good, secret, body + " ")) << method;
    EXPECT_FALSE(websub::SignatureValid(support::HubSignature(method, "other", body), secret, body)) << method;
  }
  const std::string good = support::HubSignature("sha256", secret, body);
  std::string upper = good;
  // Index 7 skips "sha256=", so just the hex digits change case; the method stays in lower case.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = char(std::toupper(upper[i]));
  EXPECT_TRUE(websub::SignatureValid(upper, secret, body));
  const struct {
    std::string header, why;
  } refused[] = {
      {"", "none"},
      {good.substr(7), "no method"},
      {"md5=" + good.substr(7), "unknown method"},
      {good.substr(0, good.size() - 2), "cut short"},
      {good + "00", "too long"},
      {good.substr(0, good.size() - 1) + "g", "not hex"},
      {"SHA256=" + good.substr(7), "method in upper case"},
  };
  for (const auto& c : refused) EXPECT_FALSE(websub::SignatureValid(c.header, secret, body)) << c.why;
}

TEST(SignatureTest, SecretsDifferPerSubscriptionAndKey) {
  const std::string a = websub::DeriveSecret("key", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, websub::DeriveSecret("key", "0123456789abcdef0123456789abcdef"));
  // The ids differ in their last digit alone, which is enough for another secret.
  EXPECT_NE(a, websub::DeriveSecret("key", "0123456789abcdef0123456789abcdee"));
  EXPECT_NE(a, websub::DeriveSecret("other key", "0123456789abcdef0123456789abcdef"));
}

}  // namespace
