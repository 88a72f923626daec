#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// Unix seconds as an HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(int64_t unixSeconds);
// An HTTP date in any of its three historic forms (IMF-fixdate, RFC 850, asctime); nothing
// when the text is none of them.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace web
