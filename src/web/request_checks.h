#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/http_message.h"
#include "node/crawler.h"

// Checks of an API request's parameters before any query runs, so that input a client got
// wrong is answered 400 with a plain message and never reaches the database as a failure.
namespace web {

// The largest `limit` or `offset` taken: past any listing's rows, and within the int the
// queries page with.
inline constexpr int64_t kMaxPageValue = 1'000'000'000;

// The 400 message for the request's parameters, or "" when they are usable: every name and
// value valid UTF-8 without NUL, `limit` and `offset` from 0 to kMaxPageValue (a larger
// `limit` within it is lowered to the endpoint's cap later), `tld` a known TLD and
// `host` a domain name under one.
common::Result<std::string> badParameters(core::Crawler& c, const common::Request& req);

}  // namespace web
