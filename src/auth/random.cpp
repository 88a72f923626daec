/*
 * Draws bytes from OpenSSL and, for tokens, encodes them; a failed draw reaches the caller as an
 * error.
 */
#include "auth/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "auth/base64.h"

namespace auth {

common::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    // OpenSSL's error queue belongs to the thread, so leftovers would surface in a later,
    // unrelated call.
    ERR_clear_error();
    return common::fail("random source failed");
  }
  return out;
}

common::Result<std::string> RandomToken(std::size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  return Base64URL(*bytes, false);
}

}  // namespace auth
