/*
 * Decides whether an IP address lies outside the public internet and words the refusal if so. Text
 * and socket addresses both become a byte array in network order, with IPv4 in the first four
 * bytes. InternalKind matches these bytes against the tables, and judges an IPv6 form that carries
 * an IPv4 address by that inner address. DestinationRefusal then lets a caller's allowed ranges
 * override the result.
 */
#include "net/destination_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace common::http {

namespace {

// Bytes not listed in an initializer are zero, so a base needs only its leading bytes.
struct Block {
  std::array<uint8_t, 16> base;
  int prefix;
  std::string_view kind;  // empty: the IPv4 address the form carries decides
};

bool within(const std::array<uint8_t, 16>& bytes, const std::array<uint8_t, 16>& base, int prefix) {
  for (int bit = 0; bit < prefix; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((bytes[bit / 8] & mask) != (base[bit / 8] & mask)) return false;
  }
  return true;
}

// The special-purpose ranges of IANA's registries that are not globally reachable, with the
// other ranges of addresses no web server of the internet has (benchmarking, documentation,
// the future use of 240/4).
constexpr Block kV4Blocks[] = {
    {{0}, 8, "unspecified"},
    {{10}, 8, "private"},
    {{100, 64}, 10, "private"},  // shared address space of carrier-grade NAT
    {{127}, 8, "loopback"},
    {{169, 254}, 16, "link-local"},
    {{172, 16}, 12, "private"},
    {{192, 0, 0}, 24, "reserved"},
    {{192, 0, 2}, 24, "reserved"},
    {{192, 88, 99}, 24, "reserved"},
    {{192, 168}, 16, "private"},
    {{198, 18}, 15, "reserved"},
    {{198, 51, 100}, 24, "reserved"},
    {{203, 0, 113}, 24, "reserved"},
    {{224}, 4, "multicast"},
    {{255, 255, 255, 255}, 32, "broadcast"},
    {{240}, 4, "reserved"},
};

// Order matters, as the first match decides: the unspecified and loopback addresses must come
// before the IPv4-compatible /96 that contains them both.
constexpr Block kV6Blocks[] = {
    {{0}, 128, "unspecified"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, "loopback"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, ""},  // IPv4-mapped
    {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 96, ""},  // IPv4-translated
    {{0}, 96, ""},                                           // IPv4-compatible
    {{0, 0x64, 0xff, 0x9b}, 96, ""},                         // NAT64
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48, "private"},            // NAT64 for local use
    {{0x20, 0x01, 0x0d, 0xb8}, 32, "reserved"},
    {{0x20, 0x01, 0, 0x02, 0, 0}, 48, "reserved"},
    {{0x3f, 0xff}, 20, "reserved"},
    {{0xfc}, 7, "private"},
    {{0xfe, 0x80}, 10, "link-local"},
    {{0xfe, 0xc0}, 10, "private"},  // the site-local addresses of old
    {{0xff}, 8, "multicast"},
};

// The first match wins, which is why the broadcast address stands before the 240/4 block that
// contains it. An empty result means no block matched.
std::string_view v4Kind(const std::array<uint8_t, 16>& bytes) {
  for (const Block& block : kV4Blocks) {
    if (within(bytes, block.base, block.prefix)) return block.kind;
  }
  return {};
}

IpAddress v4At(const std::array<uint8_t, 16>& bytes, int offset) {
  IpAddress v4;
  std::memcpy(v4.bytes.data(), bytes.data() + offset, 4);
  return v4;
}

}  // namespace

std::optional<IpAddress> IpAddress::FromText(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string copy(text);
  IpAddress address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

// The caller's storage must be as large as its family's structure, because the reference is cast
// to that type.
std::optional<IpAddress> IpAddress::FromSocket(const sockaddr& address) {
  IpAddress out;
  if (address.sa_family == AF_INET) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    return out;
  }
  if (address.sa_family == AF_INET6) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<AddressRange> AddressRange::FromText(std::string_view text) {
  // Without a slash the whole text is the address and the prefix stays at full width, so the range
  // holds that one address.
  const std::size_t slash = text.find('/');
  std::optional<IpAddress> base = IpAddress::FromText(text.substr(0, slash));
  if (!base) return std::nullopt;
  const int bits = base->v6 ? 128 : 32;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // from_chars stops at the first character that is not a digit, so the end check refuses "8x";
    // the bounds refuse /33 for IPv4.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 || prefix > bits)
      return std::nullopt;
  }
  return AddressRange{*base, prefix};
}

// Both families share one byte layout, so without the family check an IPv6 address could match an
// IPv4 range by its first bytes.
bool AddressRange::contains(const IpAddress& address) const {
  return address.v6 == base.v6 && within(address.bytes, base.bytes, prefix);
}

std::string_view InternalKind(const IpAddress& address) {
  if (!address.v6) return v4Kind(address.bytes);
  const auto& bytes = address.bytes;
  for (const Block& block : kV6Blocks) {
    if (!within(bytes, block.base, block.prefix)) continue;
    if (!block.kind.empty()) return block.kind;
    return v4Kind(v4At(bytes, 12).bytes);
  }
  // 6to4 carries its IPv4 address after the prefix.
  if (bytes[0] == 0x20 && bytes[1] == 0x02) return v4Kind(v4At(bytes, 2).bytes);
  // Outside 2000::/3 nothing is given out for unicast on the internet.
  if ((bytes[0] & 0xe0) != 0x20) return "reserved";
  // An empty kind tells the caller that the address is public.
  return {};
}

std::optional<std::string> DestinationRefusal(const IpAddress& address, std::span<const AddressRange> allowed) {
  const std::string_view kind = InternalKind(address);
  if (kind.empty()) return std::nullopt;
  for (const AddressRange& range : allowed) {
    if (range.contains(address)) return std::nullopt;
  }
  // "unspecified" is the one kind in the tables that starts with a vowel.
  const bool vowel = kind.front() == 'u';
  return "destination not allowed: " + address.text() + " is " + (vowel ? "an " : "a ") + std::string(kind) + " address";
}

}  // namespace common::http
