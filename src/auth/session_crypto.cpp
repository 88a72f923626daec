/*
 * Seals short texts with AES-256-GCM and opens them again, both directions sharing one layout:
 * nonce, ciphertext, tag, then base64 over the whole. Encryption writes the three parts into one
 * buffer, and decryption slices it by the same two size constants, so changing either makes text
 * sealed earlier unreadable.
 */
#include "auth/session_crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "auth/base64.h"
#include "auth/random.h"

namespace auth {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

common::Result<std::string> generateRandomID() {
  auto raw = RandomBytes(32);
  if (!raw) return std::unexpected(raw.error());
  return Base64URL(*raw, true);
}

common::Result<std::string> encryptSessionID(std::string_view plain, const CookieKey& key) {
  // A nonce must not repeat under one key, or GCM loses both secrecy and authentication, so each
  // call draws its own.
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  std::string out = *nonce;
  // GCM ciphertext is as long as its plain text: a 44-character session id gives 12 + 44 + 16 = 72
  // bytes, which is 96 characters in base64.
  out.resize(kNonceSize + plain.size() + kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0;
  int last = 0;
  // The tag exists only after the final step, so it is fetched last; the chain keeps that order
  // and stops at the first failure.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &written, bytes(plain), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), bytes(out) + kNonceSize + plain.size()) !=
          1) {
    ERR_clear_error();
    return common::fail("cipher: encryption failed");
  }
  return Base64URL(out, true);
}

common::Result<std::string> decryptSessionID(std::string_view sealed, const CookieKey& key) {
  auto raw = DecodeBase64URL(sealed, true);
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() < kNonceSize) return common::fail("ciphertext too short");
  const std::string_view data(*raw);
  // 28 bytes is the sealed form of an empty text; 12 to 27 bytes cannot hold a tag and get the
  // same error as a failed check.
  if (data.size() < kNonceSize + kTagSize) return common::fail("cipher: message authentication failed");
  const std::string_view nonce = data.substr(0, kNonceSize);
  const std::string_view body = data.substr(kNonceSize, data.size() - kNonceSize - kTagSize);
  std::string tag(data.substr(data.size() - kTagSize));
  std::string plain(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0;
  int last = 0;
  // The update step writes plain text that is not yet verified; the tag is compared in the final
  // step, so plain may be returned only after that succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &written, bytes(body), int(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + written, &last) != 1) {
    ERR_clear_error();
    return common::fail("cipher: message authentication failed");
  }
  return plain;
}

}  // namespace auth
