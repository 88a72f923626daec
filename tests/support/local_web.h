#pragma once

#include <gtest/gtest.h>

#include <memory>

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
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<HttpServer> http;
  std::unique_ptr<HttpServer> https;
};

LocalWeb* LocalWebFor();

}  // namespace support
