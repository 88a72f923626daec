/*
 * Converts P-256 keys between JWK text and OpenSSL key objects, and generates new ones. Parsing
 * and taking the public half both end in fromCoordinates, which builds the key from raw 32-byte
 * numbers and then checks it, while generation takes its key straight from OpenSSL. Going the
 * other way, numberParam reads the numbers back out of the key for PublicKey and ToJSON. Failures
 * come back as error results, so JSON parse exceptions do not leave ParseJWK.
 */
#include "auth/jwk.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include "auth/base64.h"
#include "auth/random.h"

namespace auth {

namespace {

constexpr std::size_t kCoordinateSize = 32;

// Wipes the number before freeing it, because the same deleter also serves private scalars.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// The last OpenSSL error as text, or the fallback when OpenSSL left none.
std::string sslError(const char* fallback) {
  // ERR_get_error takes the oldest entry of the thread's error queue; the rest is cleared so that
  // a later failure does not report a leftover from this one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A big-endian number padded to the coordinate size, or empty when the key lacks it.
std::string numberParam(EVP_PKEY* key, const char* name) {
  // Must start as null: OpenSSL then allocates the number itself, and BnPtr takes ownership of it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    ERR_clear_error();
    return {};
  }
  BnPtr bn(raw);
  // A JWK member has a fixed width, so leading zeros must stay: the number 5 becomes 31 zero bytes
  // followed by 0x05.
  std::string out(kCoordinateSize, '\0');
  BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), int(out.size()));
  return out;
}

// A base64url member of 32 bytes.
common::Result<std::string> coordinate(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return common::fail(std::string("missing \"") + name + "\"");
  auto bytes = DecodeBase64URL(it->get_ref<const std::string&>(), false);
  if (!bytes) return std::unexpected(common::wrap(std::string("invalid \"") + name + "\"", bytes.error()));
  // fromCoordinates joins x and y with nothing between them, so a wrong length would shift the
  // point. The bytes are wiped first because this may be the private d.
  if (bytes->size() != kCoordinateSize) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return common::fail(std::string("invalid \"") + name + "\": expected 32 bytes, got " +
                        std::to_string(bytes->size()));
  }
  return bytes;
}

// A missing or non-string member reads as empty, so ParseJWK refuses such a kty or crv as
// unsupported, while such a kid just leaves the key without an id.
std::string textMember(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

common::Result<Jwk> Jwk::fromCoordinates(std::string_view x, std::string_view y, const std::string* d,
                                         std::string kid) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The byte 0x04 marks an uncompressed point, which makes 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04";
  point.append(x);
  point.append(y);
  BnPtr priv(d ? BN_bin2bn(reinterpret_cast<const unsigned char*>(d->data()), int(d->size()), nullptr) : nullptr);
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (d && (!priv || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1)))
    return common::fail(sslError("cannot build key parameters"));
  // The builder holds only references to point and priv until this call copies them, so both must
  // live at least this long.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return common::fail("invalid P-256 key: " + sslError("unknown reason"));
  Jwk key;
  // Ownership is taken before the checks below, so their early returns free the key.
  key.key_ = own(raw);
  key.kid_ = std::move(kid);
  key.private_ = d != nullptr;

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return common::fail("point is not on the P-256 curve");
  }
  // The private check tests the range of d and the pairwise check that d yields this very point; a
  // public key has no d to test.
  if (d && (EVP_PKEY_private_check(check.get()) != 1 || EVP_PKEY_pairwise_check(check.get()) != 1)) {
    ERR_clear_error();
    return common::fail("private key does not match the public point");
  }
  return key;
}

common::Result<Jwk> ParseJWK(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return common::fail(e.what());
  }
  if (!j.is_object()) return common::fail("a JWK must be a JSON object");
  const std::string kty = textMember(j, "kty");
  if (kty != "EC") return common::fail("unsupported key type \"" + kty + "\"");
  const std::string crv = textMember(j, "crv");
  if (crv != "P-256") return common::fail("unsupported curve \"" + crv + "\"");
  auto x = coordinate(j, "x");
  if (!x) return std::unexpected(x.error());
  auto y = coordinate(j, "y");
  if (!y) return std::unexpected(y.error());
  // Only a JWK with no d at all is read as public; one whose d is malformed is refused below, not
  // downgraded to a public key.
  if (!j.contains("d")) return Jwk::fromCoordinates(*x, *y, nullptr, textMember(j, "kid"));
  auto d = coordinate(j, "d");
  if (!d) return std::unexpected(d.error());
  auto key = Jwk::fromCoordinates(*x, *y, &*d, textMember(j, "kid"));
  // Wiped whether or not the key was accepted, as a built key holds its own copy of the number.
  OPENSSL_cleanse(d->data(), d->size());
  return key;
}

common::Result<Jwk> GenerateJWK() {
  auto kid = RandomToken(16);
  if (!kid) return std::unexpected(kid.error());
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (!raw) return common::fail(sslError("cannot generate P-256 key"));
  Jwk key;
  key.key_ = own(raw);
  key.kid_ = std::move(*kid);
  key.private_ = true;
  return key;
}

// Rebuilds the key from its coordinates, so the result is a separate OpenSSL key that holds no
// private number, instead of a copy sharing the private one.
common::Result<Jwk> Jwk::PublicKey() const {
  const std::string x = numberParam(pkey(), OSSL_PKEY_PARAM_EC_PUB_X);
  const std::string y = numberParam(pkey(), OSSL_PKEY_PARAM_EC_PUB_Y);
  if (x.empty() || y.empty()) return common::fail("key has no public point");
  return fromCoordinates(x, y, nullptr, kid_);
}

nlohmann::json Jwk::ToJSON() const {
  nlohmann::json j = {
      {"kty", "EC"},
      {"crv", "P-256"},
      {"x", Base64URL(numberParam(pkey(), OSSL_PKEY_PARAM_EC_PUB_X), false)},
      {"y", Base64URL(numberParam(pkey(), OSSL_PKEY_PARAM_EC_PUB_Y), false)},
  };
  if (!kid_.empty()) j["kid"] = kid_;
  // The flag decides here, not the OpenSSL key, so it must stay true to what key_ holds.
  if (private_) {
    std::string d = numberParam(pkey(), OSSL_PKEY_PARAM_PRIV_KEY);
    j["d"] = Base64URL(d, false);
    OPENSSL_cleanse(d.data(), d.size());
  }
  return j;
}

}  // namespace auth
