#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sockaddr;

// Which addresses the HTTP client connects to for addresses that come from outside (pages,
// feeds, redirects, DID documents): none that is not a public host on the internet, so a
// hostile page cannot point the service at the machine itself or its private network.
namespace common::http {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four

  // The numeric forms inet_pton reads ("127.0.0.1", "::ffff:127.0.0.1"); none otherwise.
  static std::optional<IpAddress> FromText(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; none for other families.
  static std::optional<IpAddress> FromSocket(const sockaddr& address);
  std::string text() const;
};

// An address with the length of its prefix: "127.0.0.0/8", "::1" (all 128 bits).
struct AddressRange {
  IpAddress base;
  int prefix = 0;

  static std::optional<AddressRange> FromText(std::string_view text);
  bool contains(const IpAddress& address) const;
};

// What kind of address `address` is when no public web server can have it: "loopback",
// "private", "link-local", "unspecified", "multicast", "broadcast" or "reserved"; empty for
// a public one. IPv6 forms that carry an IPv4 address (mapped, compatible, NAT64, 6to4)
// are what the IPv4 address is.
std::string_view InternalKind(const IpAddress& address);

// Why a guarded request may not connect to `address`, e.g. "destination not allowed:
// 127.0.0.1 is a loopback address"; none when it may, being public or in `allowed`.
std::optional<std::string> DestinationRefusal(const IpAddress& address, std::span<const AddressRange> allowed);

}  // namespace common::http
