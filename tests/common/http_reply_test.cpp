#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http_reply.h"

namespace {

TEST(Reply, PlainTextError) {
  common::Response missing;
  common::httpError(missing, 404, "feed not found");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(missing.body, "feed not found\n");
}

TEST(Reply, Json) {
  common::Response json;
  common::jsonReply(json, "{\"a\":1}\n");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json.body, "{\"a\":1}\n");
}

}  // namespace
