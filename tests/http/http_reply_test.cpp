/*
 * Checks how outcomes become HTTP replies: plain-text errors, JSON bodies, generic failures for
 * public pages, and the headers that restrict what a page may load. Each test hands a fresh
 * Response to a helper and inspects the status, headers and body it leaves there, so no server or
 * socket is involved. The error tests run from tables because the answer depends on the error's
 * kind together with a status, not on either alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/http_reply.h"
#include "http/page_policy.h"

namespace {

TEST(Reply, PlainTextError) {
  common::Response missing;
  // The message goes in without a newline; the helper is expected to end the body with one.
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
    // What is sent, as against `status`, which the caller asks for. They differ only for
    // DatabaseBusy, where a requested 500 goes out as 503.
    int answered;
    std::string body;
    std::string retryAfter;
  };
  const std::string text = "failed: ERROR: relation \"x\" does not exist (SQLSTATE 42P01)";
  // Kind and status decide together: Database with 500 loses its text, but Database with 404 keeps
  // it, as does Internal with 500.
  const std::vector<Case> cases = {
      {common::ErrorKind::Database, 500, 500, "database error\n", ""},
      {common::ErrorKind::DatabaseBusy, 500, 503, "database busy\n", "5"},
      {common::ErrorKind::Internal, 500, 500, text + "\n", ""},
      {common::ErrorKind::HttpStatus, 500, 500, text + "\n", ""},
      {common::ErrorKind::Database, 404, 404, text + "\n", ""},
  };
  for (const Case& c : cases) {
    // The two Database rows print the same number here, so tell them apart by the status in the
    // failure.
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

// A public page's failure says nothing of its cause; a peer or database out of reach is a
// 503 to come back from.
TEST(Reply, PublicPageFailuresAreGeneric) {
  struct Case {
    common::Error error;
    int status;
    std::string body;
  };
  const std::string secret = "Get \"http://10.1.2.3:2583/xrpc/x\": connection refused";
  // For HttpStatus the third value is the status received: 502 counts as a peer out of reach and
  // gives 503, while 400 gives 500.
  const std::vector<Case> cases = {
      {{secret, common::ErrorKind::Transport}, 503, "temporarily unavailable\n"},
      {{secret, common::ErrorKind::Timeout}, 503, "temporarily unavailable\n"},
      {{secret, common::ErrorKind::DatabaseBusy}, 503, "temporarily unavailable\n"},
      {{secret, common::ErrorKind::Database}, 503, "temporarily unavailable\n"},
      {{secret, common::ErrorKind::HttpStatus, 502}, 503, "temporarily unavailable\n"},
      {{secret, common::ErrorKind::HttpStatus, 400}, 500, "internal error\n"},
      {{secret, common::ErrorKind::Internal}, 500, "internal error\n"},
  };
  for (const Case& c : cases) {
    common::Response res;
    testing::internal::CaptureStdout();
    common::publicPageFailure(res, "Directory", c.error);
    // The capture swaps the descriptor behind stdout, so text still in the stdio buffer reaches it
    // only once flushed.
    std::fflush(stdout);
    // The full cause belongs in the log line, under the page's label; the body checked below
    // carries none of it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Directory failed: " + secret + "\n");
    EXPECT_EQ(res.status, c.status) << c.error.message;
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
    // Checked both ways: a 503 must have the header and a 500 must not.
    EXPECT_EQ(res.has_header("Retry-After"), c.status == 503);
  }
}

TEST(PagePolicy, NamesExactlyTheInlineElementsAndForbidsFraming) {
  // Each hash covers the exact text between the tags, so changing one character of this input
  // changes the expected value. Script hashes follow document order.
  EXPECT_EQ(common::inlineSources("<p>x</p><script>abc</script><style>x{}</style><script>y</script>"),
            "script-src 'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=' "
            "'sha256-ofzkNjhU/4iM/0uOeHXWAMJoI5BBKoz3mzfQsRFIsPo='; "
            "style-src 'sha256-qiGgMe/6B9BMVLYDjsohH5degQwxw2KTexjZztZSiBY='");
  // A script with a src is not inline and adds no hash; a directive left without hashes becomes
  // 'none'.
  EXPECT_EQ(common::inlineSources("<p>no inline parts</p><script src=\"/a.js\"></script>"),
            "script-src 'none'; style-src 'none'");
  common::Response res;
  // The caller's directives come first and the fixed ones are appended.
  common::setPagePolicy(res, "default-src 'self'");
  EXPECT_EQ(res.get_header_value("Content-Security-Policy"),
            "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(res.get_header_value("X-Frame-Options"), "DENY");
}

}  // namespace
