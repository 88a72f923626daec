#pragma once

#include <string>
#include <string_view>

// The shared secret of a subscription and the signature hubs put on what they distribute.
namespace websub {

// The subscription's secret: HMAC-SHA256 of its id under the service's key, as 64 hex
// digits. Derived on use, so that no secret is stored; a new key gives new secrets, which
// the next renewal hands to the hubs.
std::string DeriveSecret(std::string_view key, std::string_view id);

// Whether `X-Hub-Signature` ("sha256=<hex>"; sha1, sha256, sha384 or sha512) is the HMAC
// of the body under the secret. Compared in constant time; any other form is no signature.
bool SignatureValid(std::string_view header, std::string_view secret, std::string_view body);


}  // namespace websub
