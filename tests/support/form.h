#pragma once

// Reading application/x-www-form-urlencoded text, as the local peers of the tests receive it.
#include <map>
#include <string>
#include <string_view>

namespace support {

// `s` with `+` as a space and each %XX as its byte.
std::string UrlDecode(std::string_view s);
// The name=value pairs of a form body or query; a name without `=` has the empty value.
std::map<std::string, std::string> ParseForm(std::string_view body);

}  // namespace support
