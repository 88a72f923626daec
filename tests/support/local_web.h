#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace support {

// Local stand-ins for the web: port 80 of every host name leads to `http`, port 443 to
// `https`, and the CA behind the HTTPS server's certificates is trusted. The service reads
// HTTP_CONNECT_TO and HTTP_CA_FILE once per process, at its first request, so the servers
// start and the variables are set in a global test environment that gtest sets up before
// any test runs. Call LocalWebFor() at namespace scope of a test file:
//   support::LocalWeb* const web = support::LocalWebFor();
class LocalWeb : public ::testing::Environment {
 public:
  explicit LocalWeb(std::vector<std::string> firstRules) : firstRules_(std::move(firstRules)) {}
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<HttpServer> http;
  std::unique_ptr<HttpServer> https;

 private:
  std::vector<std::string> firstRules_;
};

// `firstRules` are connect-to rules tried before the catch-all ones, e.g.
// "down.test:443:127.0.0.1:1" for a host whose https port refuses connections.
LocalWeb* LocalWebFor(std::vector<std::string> firstRules = {});

// A closed local port, for rules that make a host refuse connections.
inline constexpr int kRefusingPort = 1;

}  // namespace support
