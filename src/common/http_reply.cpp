#include "common/http_reply.h"

#include <cstdio>

namespace common {

namespace {

// The database's own error texts (the server's carry their SQLSTATE; libpq's and the pool's
// name the connection).
bool fromDatabase(std::string_view message) {
  for (std::string_view mark : {"SQLSTATE", "connection to server", "server closed the connection",
                                "no connection to the server", "closed pool", "database busy"})
    if (message.find(mark) != std::string_view::npos) return true;
  return false;
}

// The causes that are the database's load, not a fault: the pool's wait ran out, a statement
// timed out or could not take its lock.
bool databaseBusy(std::string_view message) {
  return message.find("database busy") != std::string_view::npos ||
         message.find("SQLSTATE 57014") != std::string_view::npos ||
         message.find("SQLSTATE 55P03") != std::string_view::npos;
}

}  // namespace

void httpError(common::Response& res, int status, std::string_view message) {
  if (status == 500 && fromDatabase(message)) {
    // The database's text goes to the log, never to the client.
    std::printf("Request failed: %.*s\n", int(message.size()), message.data());
    bool busy = databaseBusy(message);
    status = busy ? 503 : 500;
    message = busy ? "database busy" : "database error";
    if (busy) res.set_header("Retry-After", "5");
  }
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
