/*
 * Derives subscription secrets and checks delivered bodies, both through the one mac helper over
 * OpenSSL. A check picks the digest by the name before "=", recomputes the MAC and compares raw
 * bytes, so the case of the hex digits has no effect on the result.
 */
#include "websub/signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "common/text.h"

namespace websub {

namespace {

// Null stands for an unknown method; names match exactly, so "SHA256" is refused.
const EVP_MD* digestOf(std::string_view method) {
  if (method == "sha1") return EVP_sha1();
  if (method == "sha256") return EVP_sha256();
  if (method == "sha384") return EVP_sha384();
  if (method == "sha512") return EVP_sha512();
  return nullptr;
}

std::string mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
       &length);
  // The length is passed because a MAC may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // As unsigned char, 0xff prints as "ff" rather than as a negative number.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

std::string DeriveSecret(std::string_view key, std::string_view id) { return hex(mac(EVP_sha256(), key, id)); }

bool SignatureValid(std::string_view header, std::string_view secret, std::string_view body) {
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos) return false;
  const EVP_MD* md = digestOf(header.substr(0, eq));
  if (!md) return false;
  std::string_view digits = header.substr(eq + 1);
  std::string expected = mac(md, secret, body);
  // Keeps the digit reads below in range: sha256 gives 32 bytes, so exactly 64 digits pass.
  if (digits.size() != expected.size() * 2) return false;
  std::string given(expected.size(), '\0');
  for (std::size_t i = 0; i < given.size(); ++i) {
    int hi = common::HexDigit(digits[2 * i]), lo = common::HexDigit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    given[i] = char(hi * 16 + lo);
  }
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace websub
