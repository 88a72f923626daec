#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error.h"

namespace auth {

// The 32-byte cookie key: it seals the session cookie and the secret columns of a session.
using CookieKey = std::array<unsigned char, 32>;

// A session id: 32 random bytes in padded URL-safe base64, 44 characters ending in "=".
common::Result<std::string> generateRandomID();

// Sealed text: a fresh 12-byte nonce, then the AES-256-GCM ciphertext with its 16-byte tag
// (no additional data), all in padded URL-safe base64. The session cookie carries the
// session id this way, and the secret columns of `oauth_sessions` hold their values so.
common::Result<std::string> encryptSessionID(std::string_view plain, const CookieKey& key);

// The reverse; fails on text that is not padded URL-safe base64, on fewer bytes than the
// nonce ("ciphertext too short") and on sealed bytes that do not authenticate under the key
// ("cipher: message authentication failed").
common::Result<std::string> decryptSessionID(std::string_view sealed, const CookieKey& key);

}  // namespace auth
