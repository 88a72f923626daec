#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pds/pds_client.h"

// The app.bsky.feed.post record as this service writes it, with the protocol's JSON keys.
// Empty optional parts are left out, as the PDS's lexicon expects.
namespace publish {

// Offsets in bytes of the post's UTF-8 text, end exclusive.
struct BskyByteSlice {
  int64_t ByteStart = 0;  // byteStart
  int64_t ByteEnd = 0;    // byteEnd
};

struct BskyFeature {
  std::string Type{};  // $type; this service writes only "app.bsky.richtext.facet#tag"
  std::string URI{};   // uri, omitted when empty
  std::string Tag{};   // tag, omitted when empty: the hashtag without "#"
};

struct BskyFacet {
  BskyByteSlice Index{};                // index
  std::vector<BskyFeature> Features{};  // features
};

struct BskyAspectRatio {
  int64_t Width = 0;   // width
  int64_t Height = 0;  // height
};

struct BskyImage {
  std::string Alt{};                             // alt
  BlobRef Image{};                               // image
  std::optional<BskyAspectRatio> AspectRatio{};  // aspectRatio, omitted when absent
};

// The link card.
struct BskyExternal {
  std::string URI{};               // uri
  std::string Title{};             // title
  std::string Description{};       // description
  std::optional<BlobRef> Thumb{};  // thumb, omitted when absent
};

struct BskyEmbed {
  std::string Type{};                      // $type; this service writes only "app.bsky.embed.external"
  std::optional<BskyExternal> External{};  // external, omitted when absent
  std::vector<BskyImage> Images{};         // images, omitted when empty; never filled here
};

struct BskyPost {
  std::string Type = "app.bsky.feed.post";  // $type
  std::string Text{};                       // text: the title when there is no card, then the hashtags
  std::string CreatedAt{};                  // createdAt, RFC 3339
  std::vector<BskyFacet> Facets{};          // facets, omitted when empty
  std::optional<BskyEmbed> Embed{};         // embed, omitted when absent
  std::vector<std::string> Langs{};         // langs: BCP 47 tags, omitted when empty
};

void writeJson(common::json::Writer& w, const BskyByteSlice& s);
void writeJson(common::json::Writer& w, const BskyFeature& f);
void writeJson(common::json::Writer& w, const BskyFacet& f);
void writeJson(common::json::Writer& w, const BskyAspectRatio& a);
void writeJson(common::json::Writer& w, const BskyImage& i);
void writeJson(common::json::Writer& w, const BskyExternal& e);
void writeJson(common::json::Writer& w, const BskyEmbed& e);
void writeJson(common::json::Writer& w, const BskyPost& p);

}  // namespace publish
