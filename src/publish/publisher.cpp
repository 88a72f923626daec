#include "publish/publisher.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>

#include "common/settings.h"
#include "common/text.h"
#include "publish/image.h"
#include "publish/post_text.h"
#include "publish/shortener.h"

namespace publish {

namespace {

constexpr std::string_view kPostCollection = "app.bsky.feed.post";
// Longest card description in bytes; longer ones are cut and end in "...".
constexpr std::size_t kMaxDescriptionBytes = 300;
// Longest enclosure URL that may stand in for a missing link.
constexpr std::size_t kMaxEnclosureURLBytes = 232;

bool isPlayableMedia(std::string_view mimeType) {
  const std::string lower = common::AsciiLower(mimeType);
  return lower.starts_with("audio/") || lower.starts_with("video/");
}

// The card's target: the item's link, else a discussion page named in its description,
// else a playable enclosure; empty when there is none. Only web links count: a feed's
// javascript: or data: link is posted as if the item had none.
std::string primaryURL(const feeds::Item& item) {
  if (IsWebLink(item.Link)) return item.Link;
  const std::string discussion = common::Settings::Get().discussionSiteHost + "/item";
  for (auto& url : extractURLs(item.Description))
    if (url.find(discussion) != std::string::npos) return url;
  if (item.Enclosure && isPlayableMedia(item.Enclosure->Type) && item.Enclosure->URL.size() <= kMaxEnclosureURLBytes &&
      IsWebLink(item.Enclosure->URL))
    return item.Enclosure->URL;
  return {};
}

std::string cardDescription(std::string_view html) {
  std::string text = stripHTML(html);
  if (text.size() <= kMaxDescriptionBytes) return text;
  return std::string(common::CutUTF8(text, kMaxDescriptionBytes - 3)) + "...";
}

// Whether the stored record is the post composed for this item. Its createdAt counts only
// for a dated item: an undated one was dated when it was first written.
bool isSamePost(const nlohmann::json& stored, const BskyPost& post, bool dated) {
  if (!stored.is_object() || stored.value("text", nlohmann::json()) != post.Text) return false;
  if (dated && stored.value("createdAt", nlohmann::json()) != post.CreatedAt) return false;
  static const nlohmann::json::json_pointer kCardURI("/embed/external/uri");
  const bool hasCard = stored.contains(kCardURI);
  if (!post.Embed) return !hasCard;
  return hasCard && stored.at(kCardURI) == post.Embed->External->URI;
}

}  // namespace

std::string GenerateRkey(std::string_view guid, const common::Time& timestamp) {
  if (guid.empty()) return {};
  static constexpr char kAlphabet[] = "234567abcdefghijklmnopqrstuvwxyz";
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(timestamp.instant.time_since_epoch()).count();
  const uint64_t time = uint64_t(std::max<int64_t>(micros, 0)) & ((uint64_t(1) << 53) - 1);

  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(guid.data()), guid.size(), h);
  const unsigned h1 = h[0] ^ h[2] ^ h[4] ^ h[6];
  const unsigned h2 = h[1] ^ h[3] ^ h[5] ^ h[7];
  const uint64_t clock = ((h1 << 2) | (h2 >> 6)) & 0x3FF;

  uint64_t tid = time << 10 | clock;
  std::string key(13, ' ');
  for (int i = 12; i >= 0; --i, tid >>= 5) key[size_t(i)] = kAlphabet[tid & 31];
  return key;
}

common::Result<ComposedPost> composePost(const feeds::Item& item, const common::Time& now) {
  if (item.GUID.empty() && item.Link.empty()) return common::fail("item has no GUID or link, cannot publish");

  ComposedPost composed;
  BskyPost& post = composed.Post;
  post.CreatedAt = common::FormatRFC3339(item.PubDate.IsZero() ? now : item.PubDate);
  TagText tags = formatTagsForPost(item.Tags, 0);
  post.Text = std::move(tags.Text);
  post.Facets = std::move(tags.Facets);
  if (std::string target = primaryURL(item); !target.empty()) {
    post.Embed = BskyEmbed{
        .Type = "app.bsky.embed.external",
        .External = BskyExternal{.URI = target, .Title = item.Title, .Description = cardDescription(item.Description)},
    };
  }
  composed.Rkey =
      GenerateRkey(item.GUID.empty() ? item.Link : item.GUID, item.PubDate.IsZero() ? item.DiscoveredAt : item.PubDate);
  return composed;
}

common::Result<std::string> PublishItem(const Publisher& publisher, const PDSSession& session,
                                        const feeds::Item& item) {
  auto composed = composePost(item, common::Time::Now());
  if (!composed) return std::unexpected(composed.error());
  BskyPost& post = composed->Post;
  if (post.Embed && !item.ImageURLs.empty())
    if (auto thumb = fetchAndUploadImageWithDimensions(publisher, session, item.ImageURLs.front()))
      post.Embed->External->Thumb = std::move(thumb->Blob);

  auto written = publisher.CreateRecord(session, kPostCollection, composed->Rkey, post);
  if (written) return written->uri;
  // The key is the item's own, so a post written before (say, before publishing was reset
  // while the posts stayed) holds it and the PDS refuses the write; that post is the result.
  if (auto stored = publisher.GetRecord(session, kPostCollection, composed->Rkey);
      stored && isSamePost(stored->value, post, !item.PubDate.IsZero()))
    return stored->uri;
  return std::unexpected(written.error());
}

std::string PostLink(std::string_view uri) {
  constexpr std::string_view kScheme = "at://";
  constexpr std::string_view kCollection = "/app.bsky.feed.post/";
  if (!uri.starts_with(kScheme)) return {};
  uri.remove_prefix(kScheme.size());
  const size_t at = uri.find(kCollection);
  if (at == std::string_view::npos || at == 0) return {};
  const std::string_view did = uri.substr(0, at), rkey = uri.substr(at + kCollection.size());
  if (rkey.empty() || rkey.find('/') != std::string_view::npos) return {};
  return common::Settings::Get().bskyProfileUrl + std::string(did) + "/post/" + std::string(rkey);
}

}  // namespace publish
