/*
 * Writes the post record and its parts as JSON, with one writeJson overload for each struct, from
 * the post down through its facets and embed to plain values. Required parts go through field and
 * optional ones through fieldOmitEmpty, so an unset option leaves no key behind.
 */
#include "publish/post_record.h"

#include "common/json_writer.h"

namespace publish {

void writeJson(common::json::Writer& w, const BskyByteSlice& s) {
  w.field("byteStart", s.ByteStart).field("byteEnd", s.ByteEnd);
}

// A tag feature has no URI, so fieldOmitEmpty keeps that key out of its JSON.
void writeJson(common::json::Writer& w, const BskyFeature& f) {
  w.field("$type", f.Type).fieldOmitEmpty("uri", f.URI).fieldOmitEmpty("tag", f.Tag);
}

void writeJson(common::json::Writer& w, const BskyFacet& f) { w.field("index", f.Index).field("features", f.Features); }

void writeJson(common::json::Writer& w, const BskyAspectRatio& a) {
  w.field("width", a.Width).field("height", a.Height);
}

// alt is a required key and is written even when empty.
void writeJson(common::json::Writer& w, const BskyImage& i) {
  w.field("alt", i.Alt).field("image", i.Image).fieldOmitEmpty("aspectRatio", i.AspectRatio);
}

void writeJson(common::json::Writer& w, const BskyExternal& e) {
  w.field("uri", e.URI).field("title", e.Title).field("description", e.Description).fieldOmitEmpty("thumb", e.Thumb);
}

void writeJson(common::json::Writer& w, const BskyEmbed& e) {
  w.field("$type", e.Type).fieldOmitEmpty("external", e.External).fieldOmitEmpty("images", e.Images);
}

void writeJson(common::json::Writer& w, const BskyPost& p) {
  w.field("$type", p.Type)
      .field("text", p.Text)
      .field("createdAt", p.CreatedAt)
      .fieldOmitEmpty("facets", p.Facets)
      .fieldOmitEmpty("embed", p.Embed)
      .fieldOmitEmpty("langs", p.Langs);
}

}  // namespace publish
