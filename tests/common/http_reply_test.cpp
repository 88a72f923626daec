/*
 * Checks the plain text and JSON replies by filling a fresh response and reading back its status,
 * headers and body. The error cases go through both forms of httpError: one takes a message as it
 * stands, the other an Error whose kind can change the status and the text.
 */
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

// The database's own errors never reach the client; its load is a 503 to come back from.
TEST(Reply, DatabaseErrorsAreAnsweredWithoutTheirText) {
  struct Case {
    common::ErrorKind kind;
    int status;
    int answered;
    std::string body;
    std::string retryAfter;
  };
  const std::string text = "failed: ERROR: relation \"x\" does not exist (SQLSTATE 42P01)";
  // The text is hidden only when a database kind meets status 500: the Database row with 404 keeps
  // its message. DatabaseBusy also turns the 500 into a 503 with Retry-After 5. The other kinds
  // pass their text through with a newline added.
  const std::vector<Case> cases = {
      {common::ErrorKind::Database, 500, 500, "database error\n", ""},
      {common::ErrorKind::DatabaseBusy, 500, 503, "database busy\n", "5"},
      {common::ErrorKind::Internal, 500, 500, text + "\n", ""},
      {common::ErrorKind::HttpStatus, 500, 500, text + "\n", ""},
      {common::ErrorKind::Database, 404, 404, text + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    common::Response res;
    common::httpError(res, c.status, common::Error{text, c.kind});
    EXPECT_EQ(res.status, c.answered);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.get_header_value("Retry-After"), c.retryAfter);
    EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
  }
}

TEST(Reply, Json) {
  common::Response json;
  common::jsonReply(json, "{\"a\":1}\n");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json.body, "{\"a\":1}\n");
}

}  // namespace
