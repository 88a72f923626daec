#pragma once

#include "common/error.h"
#include "common/http_message.h"

#include <string>
#include <string_view>

namespace common {

// The plain-text error reply of the whole service: the status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the message followed by a newline.
void httpError(common::Response& res, int status, std::string_view message);
// The same with an error's message; a 500 for the database's own error logs its text
// instead: the reply says "database error", or 503 "database busy" when the database was
// only too slow.
void httpError(common::Response& res, int status, const Error& error);

// A JSON reply: "application/json" and the encoded value (which ends in a newline).
void jsonReply(common::Response& res, std::string encoded, int status = 200);

}  // namespace common
