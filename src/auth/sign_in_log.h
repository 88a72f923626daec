#pragma once

#include <string_view>

#include "http/http_message.h"

namespace auth {

// A line "OAuth: <text>" on standard output. The text carries handles as typed and the words of
// outside servers, so its control characters are written as \xNN: no line can be split or forged.
void logSignIn(std::string_view text);

// Ends a sign-in step with a reply that says only `reply`; why it ended goes to the log. The
// browser's user may be anyone, and the details (a server's status, its body, an address that
// did not answer) would tell them about servers only the service can reach.
void refuseSignIn(common::Response& res, int status, std::string_view reply, std::string_view why);

// The reply of a sign-in step that failed on the way.
inline constexpr std::string_view kSignInFailed = "Sign-in failed";

}  // namespace auth
