/*
 * Checks that a second server set up by web::serveWith fails to bind a port the first one holds.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include "web/listener.h"
#include "web/router.h"

namespace {

TEST(Listener, APortHeldByAnotherListenerCannotBeBound) {
  web::Router router;
  httplib::Server first, second;
  web::serveWith(first, router);
  web::serveWith(second, router);
  int port = first.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  EXPECT_FALSE(second.bind_to_port("127.0.0.1", port));
}

}  // namespace
