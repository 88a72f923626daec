#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// OPML 2.0, the format feed readers exchange their lists of feeds in.
namespace web::opml {

// One feed of a list.
struct Outline {
  std::string title;
  std::string xmlUrl;
  std::string htmlUrl;
};

// The document's start up to its <body>, and its end.
std::string Head(std::string_view title);
std::string Tail();
// One <outline type="rss"> line: text and title are the title (else the feed's address).
std::string Line(const Outline& outline);

// The feeds of a document: every outline with an xmlUrl, at any depth, in document order.
// A document with a DTD (and so with entities of its own) is refused, as is one that is not
// well-formed XML or has no <opml> root.
common::Result<std::vector<Outline>> Parse(std::string_view document);

}  // namespace web::opml
