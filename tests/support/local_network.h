#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace support {

// A local AT Protocol network with the Bluesky AppView (@atproto/dev-env: a did:plc directory,
// a PDS, the AppView and Ozone), started by tests/support/atnet/start.sh once per test binary
// on free loopback ports and stopped after the last test. The AppView keeps its data in a
// database of the test run's PostgreSQL cluster and indexes what the PDS writes within about a
// second. The packages are installed once into $HOME/.cache/sorvane-atnet (the first start takes
// a minute or more); every start begins with empty data. Without node and npm the start fails,
// naming them. Handles must end in ".sorvane.test", so binaries that use it run with
// SERVICE_DOMAIN=sorvane.test.
//
//   support::LocalNetwork* const network = support::LocalNetwork::Register();
//   TEST(...) { ASSERT_FALSE(network->appviewUrl().empty()) << "the local network did not start"; ... }
class LocalNetwork : public ::testing::Environment {
 public:
  // Adds the network to the binary's global test environment; call at namespace scope.
  static LocalNetwork* Register();

  void SetUp() override;
  void TearDown() override;

  // "http://127.0.0.1:<port>"; empty when the network did not start.
  const std::string& pdsUrl() const { return pdsUrl_; }
  const std::string& adminPassword() const { return adminPassword_; }
  const std::string& appviewUrl() const { return appviewUrl_; }
  static constexpr const char* kHandleDomain = "sorvane.test";

 private:
  std::filesystem::path runDir_;
  std::filesystem::path scripts_;
  std::string database_;
  std::string pdsUrl_;
  std::string adminPassword_;
  std::string appviewUrl_;
};

}  // namespace support
