#pragma once

#include "http/http_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "links/short_link_store.h"

namespace core {
struct Crawler;
}

// Short links on the service's own short-link host: every click from a post passes through
// the service, is counted in `clicks` and redirected to the item's address.
namespace publish {

using core::ShortURL;

// Whether the service sends readers to a link: only an http or https URL (scheme in any case)
// with a host. Other schemes (javascript:, data:, ...) are neither shortened, redirected to
// nor put on a post's card, where they would run or show under the service's name.
bool IsWebLink(std::string_view url);

// The base code of a URL: 6 characters of A–Z, a–z, 0–9 taken from its SHA-256.
std::string generateShortCode(std::string_view url);

// The short link of the URL: an existing row for it unchanged, else a new row under the base
// code or, when another URL holds that, the base code followed by 1 to 99. Fails for a URL
// that is not a web link.
common::Result<ShortURL> CreateShortURL(core::Crawler& c, std::string_view originalURL, std::optional<int64_t> itemID,
                                        std::string_view feedURL);
// The row of a code; a missing row is an error like any other.
common::Result<ShortURL> GetShortURL(core::Crawler& c, std::string_view code);
// The public short URL, "https://" + short-link host + "/" + code.
common::Result<std::string> GetShortURLForPost(core::Crawler& c, std::string_view originalURL,
                                               std::optional<int64_t> itemID, std::string_view feedURL);

// Queues one click on the code for the click writer, with a hash of the client address
// (never the address); counted on the short link when the writer stores it.
void RecordClick(core::Crawler& c, std::string_view code, const common::Request& req);

}  // namespace publish
