#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "parse/item.h"
#include "pds/pds_client.h"
#include "polite/host_gate.h"
#include "publish/post_record.h"

// One stored feed item as one post on its feed's PDS account: hashtags in the text, a link
// card to the item (only to an http or https link) and, when the item has a picture, the
// card's thumbnail (fetched in its turn at the host gate); an item without such a link is posted as its title. Every part keeps to
// the limits of the post record the PDS checks.
namespace publish {

// The record key of an item's post: an AT Protocol TID whose time part is the item's stored
// id (with clock identifier 0). Ids are unique and grow with every stored item, so an
// account's keys never collide and increase with its items, and every try of an item
// writes to the same key, which is what makes a repeated post a refused one. Empty for an
// item not stored (id 0 or less).
std::string GenerateRkey(int64_t itemID);

// An item's post and its record key, before the card's thumbnail is uploaded.
struct ComposedPost {
  std::string Rkey;
  BskyPost Post;
};

// The post of the item, declaring the feed's language (as the feed gives it); an undated
// item is dated now. Fails with "item is not stored, cannot publish" for an item without id.
common::Result<ComposedPost> composePost(const feeds::Item& item, std::string_view feedLanguage,
                                         const common::Time& now);

// Writes the item's post into the session's repo and gives its at:// URI. A thumbnail that
// cannot be fetched or uploaded only leaves the card without it. When the write is refused
// because this item's post is already at its key (it was published before), that post's URI
// is the result.
common::Result<std::string> PublishItem(const Publisher& publisher, polite::HostGate& hosts, const PDSSession& session,
                                        const feeds::Item& item, std::string_view feedLanguage);

// Where readers see a post: the profile host (BSKY_PROFILE_URL) + the DID + "/post/" + the
// record key of its at:// URI; empty when the URI is not that of a post.
std::string PostLink(std::string_view uri);

}  // namespace publish
