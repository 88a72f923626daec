/*
 * Starts a plain and a TLS test server and points the process at them through environment
 * variables that hold the connect-to rules and the CA file.
 */
#include "support/local_web.h"

#include <cstdlib>

namespace support {

void LocalWeb::SetUp() {
  http = std::make_unique<HttpServer>();
  https = std::make_unique<HttpServer>(TestCa::Shared());
  std::string rules;
  for (const auto& rule : firstRules_) rules += rule + ",";
  // The catch-all rules go last, or they would win over firstRules_.
  rules += http->connectTo() + "," + https->connectTo();
  setenv("HTTP_CONNECT_TO", rules.c_str(), 1);
  setenv("HTTP_CA_FILE", TestCa::Shared().certFile().c_str(), 1);
}

void LocalWeb::TearDown() {
  http.reset();
  https.reset();
}

LocalWeb* LocalWebFor(std::vector<std::string> firstRules) {
  return static_cast<LocalWeb*>(::testing::AddGlobalTestEnvironment(new LocalWeb(std::move(firstRules))));
}

}  // namespace support
