#pragma once

#include "http/http_message.h"

#include <optional>
#include <string>
#include <string_view>

namespace auth {

// A cookie of the sign-in: path "/", HttpOnly and SameSite Lax, for the host that set it.
struct Cookie {
  std::string name;
  std::string value;
  int maxAge = 0;  // seconds; 0 deletes the cookie
  bool secure = false;
};

// Adds the Set-Cookie field "name=value; Path=/; Max-Age=N; HttpOnly[; Secure]; SameSite=Lax".
// Bytes a cookie value may not hold (controls, '"', ';', '\\', non-ASCII) are dropped, and a
// value with a space or a comma is quoted, so what a user typed cannot add attributes or fields.
void SetCookie(common::Response& res, const Cookie& cookie);

// The value of the first well-formed cookie with that name in the request's Cookie fields
// (surrounding double quotes removed); none when there is none.
std::optional<std::string> RequestCookie(const common::Request& req, std::string_view name);

}  // namespace auth
