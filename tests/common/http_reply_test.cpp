#include <gtest/gtest.h>

#include <httplib.h>

#include "common/http_message.h"

#include <thread>

#include "common/http_reply.h"

namespace {

TEST(Reply, PlainTextErrorOnTheWire) {
  httplib::Server server;
  server.Get("/missing", [](const common::Request&, common::Response& res) {
    common::httpError(res, 404, "feed not found");
  });
  server.Get("/json", [](const common::Request&, common::Response& res) { common::jsonReply(res, "{\"a\":1}\n"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  httplib::Client client("127.0.0.1", port);
  auto missing = client.Get("/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(missing->body, "feed not found\n");

  auto json = client.Get("/json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json->body, "{\"a\":1}\n");

  server.stop();
  serving.join();
}

}  // namespace
