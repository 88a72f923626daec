#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace common {

// The service's own error text, e.g. "failed to open database: ...".
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// "step: cause", the service's way of naming a failed step around its cause.
inline Error wrap(std::string_view step, const Error& cause) {
  std::string text(step);
  text += ": ";
  text += cause.message;
  return Error{std::move(text)};
}

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace common
