/*
 * Fills in a Response for failures and JSON results; nothing is sent here. The two functions
 * taking an Error choose a status and wording from its kind, then hand over to the plain-message
 * httpError, which writes the reply. A Retry-After set beforehand survives, since that function
 * touches only the status, the body and two other headers.
 */
#include "http/http_reply.h"

#include <cstdio>

#include "common/text.h"

namespace common {

void httpError(common::Response& res, int status, const Error& error) {
  const bool busy = error.kind == ErrorKind::DatabaseBusy;
  // Only a 500 hides database text; with another status, the message goes to the client whatever
  // its kind.
  if (status != 500 || (!busy && error.kind != ErrorKind::Database)) return httpError(res, status, error.message);
  // The database's text goes to the log, never to the client.
  std::printf("Request failed: %s\n", common::EscapeControls(error.message).c_str());
  if (busy) res.set_header("Retry-After", "5");
  httpError(res, busy ? 503 : 500, busy ? "database busy" : "database error");
}

void httpError(common::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body += '\n';
  res.set_content(body, "text/plain; charset=utf-8");
}

void publicPageFailure(common::Response& res, std::string_view page, const Error& error) {
  // A string_view need not end in NUL, so its length is passed along.
  std::printf("%.*s failed: %s\n", int(page.size()), page.data(), error.message.c_str());
  // A peer's 502 counts as temporary and gives 503, whereas its 404 gives 500.
  const bool unavailable = error.kind == ErrorKind::Transport || error.kind == ErrorKind::Timeout ||
                           error.kind == ErrorKind::Database || error.kind == ErrorKind::DatabaseBusy ||
                           (error.kind == ErrorKind::HttpStatus && error.status >= 500);
  if (!unavailable) return httpError(res, 500, "internal error");
  res.set_header("Retry-After", "30");
  httpError(res, 503, "temporarily unavailable");
}

void jsonReply(common::Response& res, std::string encoded, int status) {
  res.status = status;
  res.set_content(std::move(encoded), "application/json");
}

}  // namespace common
