#pragma once

#include <string>
#include <string_view>

#include "http/http_message.h"

namespace web {

// Why a request head (of HTTP `version`) is refused (400), or "" when every reader would take
// it the same way. A proxy in front of the listener may frame or route by another header than
// the listener would, so a head that reads two ways is no request at all: a body length given
// by both Transfer-Encoding and Content-Length, by two Content-Lengths (equal or not) or by a
// coding other than chunked; two Hosts, or none in HTTP/1.1; a space or control character in
// the target or a NUL in its decoded path; a header name that is no token (a space before its
// colon, a folded line joined onto it); a CR, LF or NUL in a value.
std::string ambiguousHead(const common::Request& req, std::string_view version);

}  // namespace web
