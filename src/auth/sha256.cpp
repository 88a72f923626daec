/*
 * Hashes in one OpenSSL call and returns the raw digest bytes, not hex, as a string.
 */
#include "auth/sha256.h"

#include <openssl/evp.h>

namespace auth {

std::string SHA256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace auth
