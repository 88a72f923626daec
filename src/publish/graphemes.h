#pragma once

#include <cstddef>
#include <string_view>

// Text lengths as the AT Protocol counts them: a record's string limits are given in grapheme
// clusters (what a reader sees as one character) and in UTF-8 bytes.
namespace publish {

// The number of extended grapheme clusters of the UTF-8 text.
std::size_t CountGraphemes(std::string_view text);

// The longest prefix of the text of whole grapheme clusters, at most maxGraphemes of them and
// at most maxBytes bytes.
std::string_view CutGraphemes(std::string_view text, std::size_t maxGraphemes, std::size_t maxBytes);

}  // namespace publish
