#include "publish/publisher.h"

#include <cstdint>

#include "common/settings.h"
#include "common/text.h"
#include "publish/image.h"
#include "publish/post_langs.h"
#include "publish/post_text.h"
#include "publish/reader_text.h"
#include "publish/shortener.h"
#include "publish/web_uri.h"

namespace publish {

namespace {

constexpr std::string_view kPostCollection = "app.bsky.feed.post";
// Longest card title and description; longer ones are cut and end in "…".
constexpr std::size_t kMaxCardTitleGraphemes = 300;
constexpr std::size_t kMaxCardDescriptionGraphemes = 300;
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

std::string GenerateRkey(int64_t itemID) {
  if (itemID <= 0) return {};
  static constexpr char kAlphabet[] = "234567abcdefghijklmnopqrstuvwxyz";
  // The time part has 53 bits, far more than ids will ever need.
  uint64_t tid = (uint64_t(itemID) & ((uint64_t(1) << 53) - 1)) << 10;
  std::string key(13, ' ');
  for (int i = 12; i >= 0; --i, tid >>= 5) key[size_t(i)] = kAlphabet[tid & 31];
  return key;
}

common::Result<ComposedPost> composePost(const feeds::Item& item, std::string_view feedLanguage,
                                         const common::Time& now) {
  if (item.ID <= 0) return common::fail("item is not stored, cannot publish");

  ComposedPost composed;
  BskyPost& post = composed.Post;
  post.CreatedAt = common::FormatRFC3339(item.PubDate.IsZero() ? now : item.PubDate);
  const std::string target = primaryURL(item);
  // Without a card the title is all a reader would learn of the item.
  TagText text = formatTagsForPost(item.Tags, target.empty() ? ReaderText(item.Title, kMaxPostGraphemes) : "");
  post.Text = std::move(text.Text);
  post.Facets = std::move(text.Facets);
  if (!target.empty()) {
    post.Embed = BskyEmbed{
        .Type = "app.bsky.embed.external",
        .External = BskyExternal{.URI = WebURI(target),
                                 .Title = ReaderText(item.Title, kMaxCardTitleGraphemes),
                                 .Description = ReaderText(item.Description, kMaxCardDescriptionGraphemes)},
    };
  }
  post.Langs = PostLanguages(feedLanguage);
  composed.Rkey = GenerateRkey(item.ID);
  return composed;
}

common::Result<std::string> PublishItem(const Publisher& publisher, polite::HostGate& hosts, const PDSSession& session,
                                        const feeds::Item& item, std::string_view feedLanguage) {
  auto composed = composePost(item, feedLanguage, common::Time::Now());
  if (!composed) return std::unexpected(composed.error());
  BskyPost& post = composed->Post;
  if (post.Embed && !item.ImageURLs.empty())
    if (auto thumb = fetchAndUploadImageWithDimensions(publisher, hosts, session, item.ImageURLs.front()))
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
