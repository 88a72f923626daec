#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_message.h"
#include "core/crawler.h"

// Checks of an API request's parameters before any query runs, so that input a client got
// wrong is answered 400 with a plain message and never reaches the database as a failure.
namespace web {

// The 400 message for the request's parameters, or "" when they are usable: every name and
// value valid UTF-8 without NUL, `limit` and `offset` not negative, `tld` a known TLD and
// `host` a domain name under one.
common::Result<std::string> badParameters(core::Crawler& c, const common::Request& req);

}  // namespace web
