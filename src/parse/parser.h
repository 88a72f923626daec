#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "parse/feed.h"
#include "parse/item.h"
#include "parse/xml_reader.h"

// Parsing of fetched feed documents (RSS 2.0, Atom, JSON Feed) into the feed's own facts and
// its items. A document is first decoded into the records below, then mapped. Nothing here
// touches the network or the database, and every call builds its own records, so the check
// and crawl workers call these at the same time.
namespace feeds {

// RSS, as decoded. Element names without a namespace match in any namespace; the iTunes,
// content, syndication, Dublin Core and media names match by namespace URI.
struct RSSEnclosure {
  std::string URL{};   // url attribute
  std::string Type{};  // type attribute
  int64_t Length = 0;  // length attribute
};

struct MediaContent {
  std::string URL{}, Type{}, Medium{};
  int64_t Width = 0, Height = 0;
};

struct MediaThumbnail {
  std::string URL{};
  int64_t Width = 0, Height = 0;
};

struct RSSItem {
  std::string Title{};
  std::string Link{};
  std::string GUID{};
  std::string Description{};
  std::string Content{};  // content:encoded
  std::string Author{};
  std::string Creator{};  // dc:creator
  std::string PubDate{};
  std::string DCDate{};  // dc:date, the date of RSS 1.0 items
  bool GUIDIsPermaLink = true;  // the guid's isPermaLink attribute, true unless "false"
  std::string Base{};  // the xml:base in scope at the item
  std::vector<std::string> Categories{};
  // A second enclosure element overwrites the attributes it carries.
  std::optional<RSSEnclosure> Enclosure{};
  std::string ITunesDuration{};
  int64_t ITunesEpisode = 0;
  std::string ITunesImage{};  // href of itunes:image
  // Direct children of the item only; those inside media:group are not read.
  std::vector<feeds::MediaContent> MediaContent{};
  std::vector<feeds::MediaThumbnail> MediaThumbnail{};
};

struct RSSChannel {
  std::string Title{};
  std::string Link{};
  std::string Description{};
  std::string Language{};
  std::string LastBuildDate{};
  std::string PubDate{};
  int64_t TTL = 0;  // decoded only, so that a non-numeric ttl fails the document
  std::string UpdatePeriod{};
  int64_t UpdateFreq = 0;  // decoded only, like TTL
  std::vector<RSSItem> Items{};
  std::string ITunesAuthor{};
  std::string ITunesOwner{};  // itunes:name inside an owner element
  std::string ITunesExplicit{};
  std::string ITunesType{};
};

struct RSS {
  RSSChannel Channel{};
};

// Atom, as decoded; names match in any namespace.
struct AtomLink {
  std::string Href{}, Rel{}, Type{};
  std::string Base{};  // the xml:base in scope at the link
};

struct AtomContent {
  std::string Type{};
  std::string Value{};  // the element's own character data
};

struct AtomAuthor {
  std::string Name{};
};

struct AtomCategory {
  std::string Term{}, Label{};
};

struct AtomEntry {
  std::string ID{};
  std::string Title{};
  std::vector<AtomLink> Links{};
  std::string Summary{};
  AtomContent Content{};
  AtomAuthor Author{};
  std::string Updated{};
  std::string Published{};
  std::string Modified{}, Issued{};  // the dates of Atom 0.3
  std::vector<AtomCategory> Categories{};
};

struct AtomFeed {
  bool LoneEntry = false;  // the root is an entry: the document has no feed-level fields
  std::string Title{};
  std::string Subtitle{};
  std::vector<AtomLink> Link{};
  std::string Updated{};
  std::vector<AtomEntry> Entries{};
};

// JSON Feed, as decoded. Keys match exactly, else without regard to case; null leaves a
// field empty; a value of the wrong type anywhere fails the document.
struct JSONFeedAuthor {
  std::string Name{}, URL{};
};

struct JSONFeedAttachment {
  std::string URL{};
  std::string MimeType{};
  int64_t SizeInBytes = 0;
};

struct JSONFeedItem {
  std::string ID{}, URL{}, Title{}, ContentHTML{}, ContentText{}, Summary{}, Image{};
  std::string DatePublished{}, DateModified{};
  std::vector<JSONFeedAuthor> Authors{};
  std::vector<std::string> Tags{};
  std::vector<JSONFeedAttachment> Attachments{};
};

struct JSONFeed {
  std::string Version{}, Title{}, HomePageURL{}, FeedURL{}, Description{}, Language{};
  std::vector<JSONFeedItem> Items{};
};

// The decoding step alone. Read strictly, it fails on XML that is not well formed, an
// undefined entity, bytes that are not UTF-8, a declared encoding other than UTF-8, a bad
// integer field, or JSON that is malformed or of the wrong type. Read leniently (a UTF-8
// body, see toUTF8), XML fails only where it cannot be repaired (see xml::Reading).
// RSS items directly under the root (RSS 1.0, or outside the channel) count as the channel's;
// an Atom entry as the root is a feed of that one entry.
common::Result<RSS> decodeRSS(std::string_view body, xml::Reading reading = xml::Reading::Strict);
common::Result<AtomFeed> decodeAtom(std::string_view body, xml::Reading reading = xml::Reading::Strict);
common::Result<JSONFeed> decodeJSONFeed(std::string_view body);

// Each parser decodes the whole body and, on success, writes the document's facts into feed
// (whose URL is set) and returns one item per item or entry in document order. A document
// is read strictly first; one that fails is converted to UTF-8 from the character set that
// its byte order mark, the HTTP Content-Type or its XML declaration names, and read
// leniently. A document that still does not decode gives no items, leaves feed untouched and
// returns why.
common::Result<std::vector<Item>> parseRSS(std::string_view body, std::string_view contentType, Feed& feed);
common::Result<std::vector<Item>> parseAtom(std::string_view body, std::string_view contentType, Feed& feed);
common::Result<std::vector<Item>> parseJSONFeed(std::string_view body, std::string_view contentType, Feed& feed);
// The parser of the feed's Type ("rss", "atom" or "json"); any other type gives no items.
common::Result<std::vector<Item>> parseFeedDocument(std::string_view body, std::string_view contentType, Feed& feed);
// The same without a Content-Type, and without the error.
std::vector<Item> parseRSSMetadata(std::string_view body, Feed& feed);
std::vector<Item> parseAtomMetadata(std::string_view body, Feed& feed);
std::vector<Item> parseJSONFeedMetadata(std::string_view body, Feed& feed);

// Whether an RSS channel is a podcast: any iTunes channel field set, an item with an iTunes
// duration or episode, or media enclosures on more than half of the items.
bool isPodcast(const RSSChannel& channel);

// An RSS date in the first layout that reads the whole text: the eight common ones (RFC 1123
// and RFC 822 with numeric or named zones, RFC 3339, one-digit days, and a zone-less form
// taken as UTC), then the looser forms publishers write (one-digit days with zone names,
// two-digit years, no seconds, a bare Z, no weekday, RFC 3339 without seconds or zone, a date
// alone). The time keeps
// the offset it was written with. The text is not trimmed.
common::Result<common::Time> parseRSSDate(std::string_view text);
// An RFC 3339 date, as Atom and JSON Feed write them.
common::Result<common::Time> parseRFC3339(std::string_view text);
// An item date as the parsers read it: trimmed, RFC 3339 first when rfc3339First, then the
// RSS layouts.
common::Result<common::Time> parseItemDate(std::string_view text, bool rfc3339First);

// The gap before the next check of a feed with noUpdate checks without news in a row:

// Absolute (http or https) image URLs of an RSS item without duplicates: media contents
// that are images, media thumbnails, the iTunes image, an image enclosure, then img tags of
// the description and the content.
std::vector<std::string> extractItemImages(const RSSItem& item);
// The src of each img tag in an HTML text, trimmed; data: URLs and tracking pixels (pixel,
// spacer, 1x1, blank.gif) dropped, duplicates kept.
std::vector<std::string> extractImgTags(std::string_view html);

}  // namespace feeds
