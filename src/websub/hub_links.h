#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"

// Where a feed's publisher announces new items.
namespace websub {

// The hub a feed names and the topic (its own "self" address); empty when not named.
struct HubLinks {
  std::string hub;
  std::string self;
};

// The first http(s) hub and self link of the reply's `Link` headers, else of the document's
// `<link>` elements (RSS `<atom:link>`, Atom `<link>`, any prefix) before its first item.
HubLinks FindHubLinks(std::string_view body, const common::http::Headers& headers);

}  // namespace websub
