#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "publish/post_record.h"

// Text work for posts and profiles: hashtags with their facets, links in descriptions and
// the plain text of an HTML excerpt.
namespace publish {

// A post's hashtag line and one tag facet over each hashtag.
struct TagText {
  std::string Text;
  std::vector<BskyFacet> Facets;
};

// At most 5 hashtags, the first of each lower-cased spelling, separated by one space; facet
// offsets are bytes, shifted by textOffset.
TagText formatTagsForPost(const std::vector<std::string>& tags, int64_t textOffset);

// "Machine Learning", "machine-learning" and "#machine_learning" all give "machineLearning";
// one word is lower-cased; empty when nothing but separators is left.
std::string toCamelCaseTag(std::string_view tag);

// The http and https URLs of the text in order, duplicates kept, without trailing ".,;:!?".
std::vector<std::string> extractURLs(std::string_view text);

// s without tags, with six common entities decoded one after the other, and with white space
// collapsed to single spaces and trimmed.
std::string stripHTML(std::string_view s);

}  // namespace publish
