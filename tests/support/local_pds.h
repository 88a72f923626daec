#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace support {

// The real AT Protocol PDS (with its own did:plc directory), started by tests/support/pds/start.sh
// once per test binary on free loopback ports and stopped after the last test. The packages
// are installed once into $HOME/.cache/sorvane-pds (the first start takes a few minutes);
// every start begins with empty data. Without node and npm the start fails, naming them. Handles must end in ".sorvane.test",
// so binaries that use it run with SERVICE_DOMAIN=sorvane.test.
//
//   support::LocalPds* const pds = support::LocalPds::Register();
//   TEST(...) { ASSERT_FALSE(pds->url().empty()) << "the local PDS did not start"; ... }
class LocalPds : public ::testing::Environment {
 public:
  // Adds the PDS to the binary's global test environment; call at namespace scope.
  static LocalPds* Register();

  void SetUp() override;
  void TearDown() override;

  // "http://127.0.0.1:<port>"; empty when the PDS did not start.
  const std::string& url() const { return url_; }
  const std::string& adminPassword() const { return adminPassword_; }
  static constexpr const char* kHandleDomain = "sorvane.test";

 private:
  std::filesystem::path runDir_;
  std::filesystem::path scripts_;
  std::string url_;
  std::string adminPassword_;
};

}  // namespace support
