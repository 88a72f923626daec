#pragma once

#include <string>
#include <string_view>
#include <vector>

// The languages a post declares (its "langs"), from what the feed says of its own.
namespace publish {

// The BCP 47 tags of a feed's language field, in order without repeats and at most 3:
// "en-US", "en_us" and "EN-us" give "en-US", "EN" gives "en"; several may be separated by
// commas, semicolons or spaces. What is no well-formed tag is left out.
std::vector<std::string> PostLanguages(std::string_view feedLanguage);

}  // namespace publish
