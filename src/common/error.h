#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "common/text.h"

namespace common {

// What a failure was, for the callers that act on it (answer 503, sign in again, wait for a
// slow peer) instead of only passing its text on.
enum class ErrorKind {
  Internal,      // none of the others: a fault, an unreadable document, a refused setting
  Transport,     // no usable reply: the name, the connection, TLS or the exchange failed
  Timeout,       // a time limit ran out before the peer answered
  HttpStatus,    // the peer answered with a status the call does not take (`status`, `code`)
  Database,      // the database or its connection failed (`code` is the SQLSTATE when it sent one)
  DatabaseBusy,  // the database was only too slow: the pool's wait, a statement or a lock ran out of time
};

// The service's own error text, e.g. "failed to open database: ...", with its kind.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Internal;
  int status = 0;    // the HTTP status the peer answered with; 0 when it did not answer
  std::string code{};  // the peer's own name for the failure: SQLSTATE, XRPC or OAuth error name
};

// std::expected that may not be dropped unnoticed: a deliberate drop goes through logIfFailed.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// "step: cause", the service's way of naming a failed step around its cause; the cause's
// kind and codes stay.
inline Error wrap(std::string_view step, const Error& cause) {
  Error wrapped = cause;
  wrapped.message = std::string(step) + ": " + cause.message;
  return wrapped;
}

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{std::move(message), kind});
}
// A peer's answer with a status the call does not take; code is the peer's name for it, if any.
inline std::unexpected<Error> failStatus(int status, std::string message, std::string code = {}) {
  return std::unexpected(Error{std::move(message), ErrorKind::HttpStatus, status, std::move(code)});
}

// Drops a result whose failure changes nothing for the caller but is worth a line:
// "<context>: <message>".
template <class T>
void logIfFailed(const Result<T>& result, std::string_view context) {
  if (!result) std::printf("%s: %s\n", EscapeControls(context).c_str(), EscapeControls(result.error().message).c_str());
}

}  // namespace common
