#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// A DNS server on UDP for names made up by a test or benchmark: A questions for the names
// `lookup` knows are answered with its IPv4 address (host byte order), AAAA questions for
// them with no records, every other name with NXDOMAIN. Answers may be cached for 300 s.
class DnsServer {
 public:
  using Lookup = std::function<std::optional<uint32_t>(std::string_view name)>;

  // Listens on `address`:`port` (0: a port the system picks); one thread answers, each
  // answer `delay` after its question, as a recursive resolver that has to ask further.
  DnsServer(const std::string& address, int port, Lookup lookup, std::chrono::milliseconds delay = {});
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
