#include "support/local_web.h"

#include <cstdlib>

namespace support {

void LocalWeb::SetUp() {
  http = std::make_unique<HttpServer>();
  https = std::make_unique<HttpServer>(TestCa::Shared());
  setenv("HTTP_CONNECT_TO", (http->connectTo() + "," + https->connectTo()).c_str(), 1);
  setenv("HTTP_CA_FILE", TestCa::Shared().certFile().c_str(), 1);
}

void LocalWeb::TearDown() {
  http.reset();
  https.reset();
}

LocalWeb* LocalWebFor() { return static_cast<LocalWeb*>(::testing::AddGlobalTestEnvironment(new LocalWeb)); }

}  // namespace support
