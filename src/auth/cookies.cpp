/*
 * Writes the sign-in cookies into responses and reads them back from requests. Both directions use
 * the same test for value bytes, but writing drops a byte that fails it, while reading passes over
 * the whole cookie.
 */
#include "auth/cookies.h"

#include <algorithm>

#include "common/text.h"

namespace auth {

namespace {

bool validValueByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// The characters of an HTTP token, which a cookie name must be made of.
bool validNameByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Quotes in the input are dropped before the outer pair is added, so that pair is the only one:
// a"b, c is written as "ab, c".
std::string sanitizeValue(std::string_view value) {
  std::string out;
  for (char c : value)
    if (validValueByte(c)) out += c;
  if (out.find_first_of(" ,") != std::string::npos) out = '"' + out + '"';
  return out;
}

}  // namespace

void SetCookie(common::Response& res, const Cookie& cookie) {
  std::string field = cookie.name + "=" + sanitizeValue(cookie.value) +
                      "; Path=/; Max-Age=" + std::to_string(cookie.maxAge) + "; HttpOnly";
  if (cookie.secure) field += "; Secure";
  field += "; SameSite=Lax";
  res.set_header("Set-Cookie", field);
}

std::optional<std::string> RequestCookie(const common::Request& req, std::string_view name) {
  const std::size_t fields = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < fields; ++i) {
    const std::string line = req.get_header_value("Cookie", i);
    std::string_view rest(line);
    while (!rest.empty()) {
      const std::size_t semicolon = rest.find(';');
      std::string_view part = common::TrimBlanks(rest.substr(0, semicolon));
      // The rest moves on before any check, so a skipped part cannot be read again and the loop
      // ends.
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      const std::size_t equals = part.find('=');
      const std::string_view key = common::TrimBlanks(part.substr(0, equals));
      // A part without "=" is all name, and counts as a cookie with an empty value.
      if (key.empty() || key != name || !std::ranges::all_of(key, validNameByte)) continue;
      std::string_view value = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
      // The quotes must go first, since validValueByte refuses them. A lone quote is too short to
      // be a pair and is refused below.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // A bad value does not end the search; a later cookie of the same name can still be
      // returned.
      if (std::ranges::all_of(value, validValueByte)) return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace auth
