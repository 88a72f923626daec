#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "publish/post_record.h"

// Text work for posts and profiles: hashtags with their facets, links in descriptions and
// the plain text of an HTML excerpt.
namespace publish {

// A post's text: a lead, then hashtags, with one tag facet over each hashtag.
struct TagText {
  std::string Text;
  std::vector<BskyFacet> Facets;
};

// The longest post text: 300 grapheme clusters and 3,000 bytes.
inline constexpr std::size_t kMaxPostGraphemes = 300;
inline constexpr std::size_t kMaxPostBytes = 3000;

// The lead (which must fit a post), then on a line of their own at most 5 hashtags, the first
// of each lower-cased spelling, separated by one space. A tag over 64 grapheme clusters or 640
// bytes is passed over, and so is one that would take the text over a post's limits; facet
// offsets are bytes of the whole text.
TagText formatTagsForPost(const std::vector<std::string>& tags, std::string_view lead);

// "Machine Learning", "machine-learning" and "#machine_learning" all give "machineLearning";
// one word is lower-cased; empty when nothing but separators is left.
std::string toCamelCaseTag(std::string_view tag);

// The http and https URLs of the text in order, duplicates kept, without trailing ".,;:!?".
std::vector<std::string> extractURLs(std::string_view text);

}  // namespace publish
