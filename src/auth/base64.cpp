/*
 * Converts bytes to base64 text and back, moving six bits per character through a 32-bit integer.
 * Encoding turns each three bytes into four characters, then handles the one or two left over;
 * decoding gathers bits and gives out a byte as soon as eight are ready. Both directions rest on
 * one order of digits, so kAlphabet and digitValue must change together.
 */
#include "auth/base64.h"

#include <cstdint>

namespace auth {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int digitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::unexpected<common::Error> illegalAt(std::size_t index) {
  return common::fail("illegal base64 data at input byte " + std::to_string(index));
}

}  // namespace

std::string Base64URL(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left over gives two characters, two give three: "A" (0x41) becomes "QQ", followed
    // by "==" when pad is set.
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

common::Result<std::string> DecodeBase64URL(std::string_view text, bool pad) {
  std::size_t length = text.size();
  if (pad) {
    if (length % 4 != 0) return illegalAt(length);
    std::size_t padding = 0;
    while (padding < 2 && length > padding && text[length - 1 - padding] == '=') ++padding;
    length -= padding;
    if (padding > 0 && length % 4 != 4 - padding) return illegalAt(length);
  }
  // A single character beyond a group of four carries six bits, too few for a byte.
  if (length % 4 == 1) return illegalAt(length);

  std::string out;
  out.reserve(length * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int value = digitValue(text[i]);
    if (value < 0) return illegalAt(i);
    bits = bits << 6 | uint32_t(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += char((bits >> count) & 0xff);
    }
  }
  // Leftover bits must be zero, or several texts would decode to the same bytes: "QQ" gives "A",
  // while "QR" is refused at byte 1. Empty text leaves no bits, so length - 1 is not reached with
  // a length of 0.
  if ((bits & ((1u << count) - 1)) != 0) return illegalAt(length - 1);
  return out;
}

}  // namespace auth
