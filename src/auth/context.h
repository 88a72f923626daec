#pragma once

#include <chrono>
#include <optional>

#include "common/error.h"
#include "net/http_client.h"

namespace auth {

// Anyone may start a sign-in and so choose the servers it waits on: each outside request of
// the sign-in gets a few seconds, and a whole step (the login, the callback, a token refresh)
// a few more.
inline constexpr std::chrono::milliseconds kOutsideRequestLimit = std::chrono::seconds(4);
inline constexpr std::chrono::milliseconds kSignInStepLimit = std::chrono::seconds(10);

// The time limit of a caller's step, such as the 10 seconds of a sign-in step: every
// request made for the step ends when the step's time is up, whatever limit its client has.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none: no limit

  static Context WithTimeout(std::chrono::milliseconds limit);

  // Sends the request through a client with these options, its time limit cut to what is
  // left of the deadline; once the deadline has passed it fails with
  // `Get "url": context deadline exceeded` without sending.
  common::Result<common::http::Response> Do(common::http::ClientOptions options,
                                            const common::http::Request& request) const;
};

}  // namespace auth
