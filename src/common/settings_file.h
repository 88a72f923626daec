#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

// The one way the service reads a setting that may also stand in a file of the working
// directory (pds.env, oauth.env): the environment first, then the file.
namespace common {

// The files of the working directory settings may come from: the PDS's and the sign-in's.
inline constexpr char kPdsFile[] = "pds.env";
inline constexpr char kOAuthFile[] = "oauth.env";

// The key=value lines of a settings file. Blanks around a line, its key and its value are
// trimmed (CR too, so CRLF files read alike); empty lines, lines beginning with "#" and lines
// without "=" are skipped; the first "=" splits; a value wholly in single or double quotes
// loses them (nothing inside is unescaped); a later line of a key wins.
std::map<std::string, std::string, std::less<>> ParseSettingsFile(std::string_view text);

// The value of a setting: the environment's when it is not empty, else the file's (read as a
// file of secrets, so one readable by others is named once), else empty.
std::string Setting(std::string_view name, const std::string& file);

}  // namespace common
