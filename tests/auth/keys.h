/*
 * Makes P-256 keys, writes them as JWKs, takes compact JWS tokens apart and checks their ES256
 * signatures by calling OpenSSL directly. A test can give a TestKey's JWK to the code under test,
 * split a token with splitJws, rebuild the public key with publicKeyOf and hand both to
 * verifiesES256. The base64url helpers convert between raw bytes and the text in JWKs and tokens.
 * Coordinates and signature halves are handled as 32 bytes each, which the DER prefix and the
 * split of r and s rely on.
 */
#pragma once

// OpenSSL-only helpers for checking what the sign-in code signs: keys are made, written as
// JWKs and used to verify signatures here without going through the code under test.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace authtest {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// OpenSSL's decoder wants the standard alphabet and a length divisible by four, so the text is
// translated and padded first. Input it rejects gives a marker text, not an exception.
inline std::string fromBase64URL(std::string_view text) {
  std::string std(text);
  for (char& c : std) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (std.size() % 4 != 0) std += '=';
  std::string out(std.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std.data()), int(std.size()));
  if (n < 0) return "<invalid base64>";
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is cut per '='. "TWE" becomes
  // "TWE=", decodes to 3 bytes and is cut to the 2 bytes "Ma". For empty text the unsigned
  // arithmetic wraps round to 0.
  std::size_t padding = std.size() - std.find_last_not_of('=') - 1;
  out.resize(std::size_t(n) - padding);
  return out;
}

inline std::string toBase64URL(std::string_view bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes. 32 bytes need 4 * 11 = 44
  // characters plus the NUL, and 43 remain once the '=' is stripped.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(std::size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

inline std::string sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

// Left-pads with zeros to 32 bytes, so a coordinate with leading zero bytes keeps its full width
// in the JWK.
inline std::string number(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(32, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  // Cleared as well as freed, because the number may be the private scalar.
  BN_clear_free(bn);
  return out;
}

// A P-256 key made by OpenSSL, with its JWK forms.
struct TestKey {
  PKey key{EVP_EC_gen("P-256"), EVP_PKEY_free};

  nlohmann::json publicJWK(const std::string& kid = "test-key") const {
    return {{"kty", "EC"},
            {"crv", "P-256"},
            {"kid", kid},
            {"x", toBase64URL(number(key.get(), OSSL_PKEY_PARAM_EC_PUB_X))},
            {"y", toBase64URL(number(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y))}};
  }
  nlohmann::json privateJWK(const std::string& kid = "test-key") const {
    nlohmann::json j = publicJWK(kid);
    j["d"] = toBase64URL(number(key.get(), OSSL_PKEY_PARAM_PRIV_KEY));
    return j;
  }
};

// The public key of a JWK's x and y, read as a DER SubjectPublicKeyInfo of a P-256 point.
inline PKey publicKeyOf(const nlohmann::json& jwk) {
  static const unsigned char prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  // The 27 prefix bytes are followed by x and y of 32 bytes each, 91 in total. A coordinate of
  // another length breaks the structure, and d2i_PUBKEY then gives a null key, which verifiesES256
  // refuses.
  std::string der(reinterpret_cast<const char*>(prefix), sizeof prefix);
  der += fromBase64URL(jwk.at("x").get<std::string>());
  der += fromBase64URL(jwk.at("y").get<std::string>());
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return PKey(d2i_PUBKEY(nullptr, &p, long(der.size())), EVP_PKEY_free);
}

// A compact JWS split into its decoded parts.
struct Jws {
  nlohmann::json header;
  nlohmann::json claims;
  std::string signingInput;
  std::string signature;  // raw r || s
};

inline Jws splitJws(const std::string& token) {
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  Jws out;
  out.header = nlohmann::json::parse(fromBase64URL(token.substr(0, first)));
  out.claims = nlohmann::json::parse(fromBase64URL(token.substr(first + 1, second - first - 1)));
  // The signature covers the encoded text as received, so that text is kept and not rebuilt from
  // the parsed JSON.
  out.signingInput = token.substr(0, second);
  out.signature = fromBase64URL(token.substr(second + 1));
  return out;
}

// Whether the raw ES256 signature over the signing input verifies with the public key.
inline bool verifiesES256(const Jws& jws, EVP_PKEY* key) {
  if (jws.signature.size() != 64 || key == nullptr) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(jws.signature.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature object takes ownership of both numbers, so freeing it frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects a DER signature, while a JWS carries the raw 64 bytes. With a null
  // output pointer, OpenSSL allocates the buffer, which is freed below.
  const int derSize = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, der, std::size_t(derSize), reinterpret_cast<const unsigned char*>(jws.signingInput.data()),
                       jws.signingInput.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

}  // namespace authtest
