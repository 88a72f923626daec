#pragma once

#include "common/error.h"
#include "http/http_message.h"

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

// The reply of a page anyone may open that failed: a generic plain text, never the error's
// (it goes to the log as one line, "<page> failed: <message>"). 503 "temporarily unavailable"
// with Retry-After when the database or a peer could not be reached, was too slow or
// answered a server error; else 500 "internal error".
void publicPageFailure(common::Response& res, std::string_view page, const Error& error);

// A JSON reply: "application/json" and the encoded value (which ends in a newline).
void jsonReply(common::Response& res, std::string encoded, int status = 200);

}  // namespace common
