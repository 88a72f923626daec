#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "feeds/item.h"
#include "publish/pds_client.h"
#include "publish/post_record.h"

// One stored feed item as one post on its feed's PDS account: hashtags in the text, a link
// card to the item (only to an http or https link) and, when the item has a picture, the
// card's thumbnail.
namespace publish {

// The record key of an item's post: an AT Protocol TID whose time part is the timestamp in
// microseconds and whose clock identifier comes from the guid's SHA-256, so the same item
// always gets the same key. Empty for an empty guid.
std::string GenerateRkey(std::string_view guid, const common::Time& timestamp);

// An item's post and its record key, before the card's thumbnail is uploaded.
struct ComposedPost {
  std::string Rkey;
  BskyPost Post;
};

// The post of the item; an undated item is dated now. Fails with "item has no GUID or link,
// cannot publish".
common::Result<ComposedPost> composePost(const feeds::Item& item, const common::Time& now);

// Writes the item's post into the session's repo and gives its at:// URI. A thumbnail that
// cannot be fetched or uploaded only leaves the card without it. When the write is refused
// because this item's post is already at its key (it was published before), that post's URI
// is the result.
common::Result<std::string> PublishItem(const Publisher& publisher, const PDSSession& session, const feeds::Item& item);

// Where readers see a post: the profile host (BSKY_PROFILE_URL) + the DID + "/post/" + the
// record key of its at:// URI; empty when the URI is not that of a post.
std::string PostLink(std::string_view uri);

}  // namespace publish
