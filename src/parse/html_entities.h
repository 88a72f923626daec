#pragma once

#include <optional>
#include <string_view>

namespace feeds {

// The UTF-8 text of an HTML5 named character reference, given its name without "&" and ";"
// (case-sensitive: "eacute" and "Eacute" differ).
std::optional<std::string_view> htmlEntity(std::string_view name);

}  // namespace feeds
