#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A single pass over an HTML page that reports its start tags with their attributes, by
// the HTML5 tokenizer's rules: names lower-cased, attribute values with their character
// references decoded, a repeated attribute dropped, comments, doctypes and the contents of
// script, style and other raw-text elements skipped, a tag cut off by the end of the input
// dropped, at most 256 attributes of a tag kept. No tree is built, so the time is linear in the page's size whatever its nesting.
namespace recognize {

struct StartTag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // in order, names unique

  // The attribute's value; empty when absent.
  std::string_view attribute(std::string_view attributeName) const;
  bool has(std::string_view attributeName) const;
};

// The start tags named in `names` (lower case), in document order.
std::vector<StartTag> scanStartTags(std::string_view html, std::initializer_list<std::string_view> names);

}  // namespace recognize
