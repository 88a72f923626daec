#include "common/http_reply.h"

#include <cstdio>

#include "common/text.h"

namespace common {

void httpError(common::Response& res, int status, const Error& error) {
  const bool busy = error.kind == ErrorKind::DatabaseBusy;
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

void jsonReply(common::Response& res, std::string encoded, int status) {
  res.status = status;
  res.set_content(std::move(encoded), "application/json");
}

}  // namespace common
