#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The one cleaning step for text from a feed that readers see on the network: card titles
// and descriptions, profile display names and descriptions, the text of a post.
namespace publish {

// The plain text of a feed's HTML or text field: tags removed (the content of script and
// style elements and of comments with them; block elements and line breaks leave a space),
// every HTML5 character reference decoded, control characters dropped, white space collapsed
// to single spaces and trimmed. A text over maxGraphemes grapheme clusters or 10 bytes for
// each of them (the network's limits come in these pairs) is cut on a cluster and ends in "…".
std::string ReaderText(std::string_view html, std::size_t maxGraphemes);

}  // namespace publish
