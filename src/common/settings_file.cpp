/*
 * Looks a setting up in the environment first and falls back to parsing a file. A non-empty
 * environment value ends the lookup before the file is touched; otherwise the text is parsed into
 * a fresh map for that one call.
 */
#include "common/settings_file.h"

#include "common/file.h"
#include "common/settings.h"
#include "common/text.h"

namespace common {

namespace {

std::string_view unquoted(std::string_view value) {
  // The size check keeps a lone quote character from counting as both ends of a pair.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

std::map<std::string, std::string, std::less<>> ParseSettingsFile(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = TrimSpace(text.substr(0, newline));
    // A last line without a newline needs the empty view: npos + 1 wraps to 0, and the loop would
    // parse that line forever.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const std::size_t equals = line.find('=');
    if (line.starts_with('#') || equals == std::string_view::npos) continue;
    values.insert_or_assign(std::string(TrimSpace(line.substr(0, equals))),
                            std::string(unquoted(TrimSpace(line.substr(equals + 1)))));
  }
  return values;
}

std::string Setting(std::string_view name, const std::string& file) {
  if (std::string value = Env(std::string(name).c_str()); !value.empty()) return value;
  auto text = ReadSecretsFile(file);
  if (!text) return {};
  const auto values = ParseSettingsFile(*text);
  const auto found = values.find(name);
  return found == values.end() ? std::string() : found->second;
}

}  // namespace common
