#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text from feeds made fit for a reader: what a browser would show of it, on one line,
// within the limits a record's lexicon sets.
namespace publish {

// The html's text: markup (tags, comments, script and style contents) removed, every HTML5
// character reference decoded, white space (no-break spaces included) collapsed to single
// spaces and trimmed, control characters dropped. A text of more than maxGraphemes
// user-perceived characters or maxBytes bytes is cut at a character boundary and ends in
// "…", within both limits.
std::string ReaderText(std::string_view html, std::size_t maxGraphemes, std::size_t maxBytes);

}  // namespace publish
