/*
 * Makes ES256-signed compact tokens and, on top of them, the assertion by which the client proves
 * its identity. SignES256 joins the encoded header and claims with a dot, lets OpenSSL hash and
 * sign exactly that text, and appends the signature after rawSignature has changed its form.
 * ClientAssertion only fills in the header and claims and leaves the signing to SignES256.
 */
#include "auth/jwt.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <chrono>
#include <memory>

#include "auth/base64.h"
#include "auth/random.h"

namespace auth {

namespace {

// ECDSA's DER signature as the JWS form: r and s, each as 32 big-endian bytes.
common::Result<std::string> rawSignature(const unsigned char* der, std::size_t size) {
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &der, long(size)), ECDSA_SIG_free);
  if (!sig) return common::fail("cannot decode ECDSA signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s stay owned by sig and must not be freed here.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(64, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // Shorter numbers are padded on the left, so s starts at offset 32 even when r fits in 31 bytes.
  if (BN_bn2binpad(r, bytes, 32) != 32 || BN_bn2binpad(s, bytes + 32, 32) != 32)
    return common::fail("ECDSA signature out of range");
  return out;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

common::Result<std::string> SignES256(nlohmann::json header, const nlohmann::json& claims, const Jwk& key) {
  if (!key.isPrivate()) return common::fail("signing needs a private key");
  // Replaces an alg the caller may have set; header is taken by value, so the caller's object
  // stays unchanged.
  header["alg"] = "ES256";
  std::string input;
  // dump throws when a string is not valid UTF-8.
  try {
    input = Base64URL(header.dump(), false) + "." + Base64URL(claims.dump(), false);
  } catch (const nlohmann::json::exception& e) {
    return common::fail(e.what());
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  std::string der;
  // With no output buffer, EVP_DigestSign only reports the largest possible size. DER signatures
  // vary in length, so the second call lowers size to the real one, and that size, not der.size(),
  // goes to rawSignature.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.pkey()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1) {
    ERR_clear_error();
    return common::fail("ES256 signing failed");
  }
  der.resize(size);
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(md.get(), out, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    ERR_clear_error();
    return common::fail("ES256 signing failed");
  }
  auto signature = rawSignature(out, size);
  if (!signature) return std::unexpected(signature.error());
  return input + "." + Base64URL(*signature, false);
}

common::Result<std::string> ClientAssertion(const Jwk& clientKey, std::string_view clientID, std::string_view issuer) {
  auto jti = RandomToken(16);
  if (!jti) return std::unexpected(jti.error());
  nlohmann::json header = nlohmann::json::object();
  if (!clientKey.kid().empty()) header["kid"] = clientKey.kid();
  // One clock reading serves both times: iat 1000 gives exp 1060.
  const int64_t now = unixNow();
  const nlohmann::json claims = {
      {"iss", clientID}, {"sub", clientID}, {"aud", issuer},
      {"jti", *jti},     {"iat", now},      {"exp", now + kClientAssertionLifetimeSeconds},
  };
  return SignES256(std::move(header), claims, clientKey);
}

}  // namespace auth
