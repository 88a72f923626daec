#include "common/http_reply.h"

namespace common {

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
