/*
 * Starts two listeners in one process and checks that the second cannot take the first's port and
 * reports the system's reason.
 */
#include <gtest/gtest.h>

#include "http/listener.h"
#include "http/router.h"

namespace {

TEST(Listener, APortHeldByAnotherListenerCannotBeBound) {
  web::Router router;
  web::Listener first(router), second(router);
  // Port 0 lets the system choose; `start` returns the port chosen.
  auto port = first.start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message;
  auto again = second.start("127.0.0.1", *port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "listen tcp 127.0.0.1:" + std::to_string(*port) + ": Address already in use");
}

}  // namespace
