/*
 * Reads an RSS document into records and maps those onto a feed and its items. The XML decoder
 * drives a handler whose stack of frames tells which record is open, and so which fields an
 * element may fill. The mapping starts only after a whole document has decoded, strictly or else
 * leniently. It moves strings out of the records as it goes, so the steps that inspect a whole
 * channel or item have to run before those moves.
 */
#include <string_view>

#include "parse/item_dates.h"
#include "parse/item_links.h"
#include "parse/lenient.h"
#include "parse/parser.h"
#include "parse/trim.h"
#include "parse/xml_reader.h"
#include "urls/url.h"

namespace feeds {

namespace {

using xml::Element;

// Each opening element is answered according to the innermost open frame: record opens a nested
// kind, text and integer name the field to fill, and skip passes over what has no field. The
// handler itself keeps only the result and a pointer to the open item.
class RSSReader final : public xml::Handler {
 public:
  explicit RSSReader(xml::Reading reading) : frames_(reading) {}
  RSS rss;

  bool start(const Element& e) override {
    switch (frames_.top()) {
      case xml::Frames::kDocument: return frames_.record(kRoot);  // the root's name is not checked
      // Each channel under the root fills the same rss.Channel, and items beside it join the same
      // list, so both layouts come out alike.
      case kRoot:
        if (e.local() == "channel") return frames_.record(kChannel);
        return e.local() == "item" ? item(e) : frames_.skip();
      case kChannel: return channelField(e);
      case kOwner:
        return e.local() == "name" && e.in(xml::kITunes) ? frames_.text(rss.Channel.ITunesOwner) : frames_.skip();
      case kItem: return itemField(e);
      default: return frames_.skip();
    }
  }
  void text(std::string_view data) override { frames_.characters(data); }
  bool end() override { return frames_.end(); }

 private:
  // start() tests these values and xml::Frames::kDocument in one switch, so none of them may equal
  // it.
  enum Kind { kRoot, kChannel, kOwner, kItem };

  // Items are only added between items, so the open one stays where it is.
  bool item(const Element& e) {
    item_ = &rss.Channel.Items.emplace_back();
    // The base is stored with the item because the link is resolved only later, in parseRSS, when
    // the element is gone.
    item_->Base = e.base();
    return frames_.record(kItem);
  }

  bool channelField(const Element& e) {
    RSSChannel& c = rss.Channel;
    std::string_view n = e.local();
    if (n == "item") return item(e);
    if (n == "title") return frames_.text(c.Title);
    if (n == "link") return frames_.text(c.Link);
    if (n == "description") return frames_.text(c.Description);
    if (n == "language") return frames_.text(c.Language);
    if (n == "lastBuildDate") return frames_.text(c.LastBuildDate);
    if (n == "pubDate") return frames_.text(c.PubDate);
    if (n == "ttl") return frames_.integer(c.TTL);
    // The owner is matched by its local name; the namespace applies to the name inside it.
    if (n == "owner") return frames_.record(kOwner);
    if (n == "updatePeriod" && e.in(xml::kSyndication)) return frames_.text(c.UpdatePeriod);
    if (n == "updateFrequency" && e.in(xml::kSyndication)) return frames_.integer(c.UpdateFreq);
    if (n == "author" && e.in(xml::kITunes)) return frames_.text(c.ITunesAuthor);
    if (n == "explicit" && e.in(xml::kITunes)) return frames_.text(c.ITunesExplicit);
    if (n == "type" && e.in(xml::kITunes)) return frames_.text(c.ITunesType);
    return frames_.skip();
  }

  bool itemField(const Element& e) {
    RSSItem& it = *item_;
    std::string_view n = e.local();
    // Names tested without a namespace take any prefix, so an itunes:author inside an item fills
    // Author too. Names that depend on their namespace check it explicitly.
    if (n == "title") return frames_.text(it.Title);
    if (n == "link") return frames_.text(it.Link);
    if (n == "guid") {
      // Only the exact text "false" clears the flag; "False" or "0" leaves the guid a permalink.
      e.eachAttribute([&](std::string_view name, std::string_view value) {
        if (name == "isPermaLink") it.GUIDIsPermaLink = value != "false";
        return true;
      });
      return frames_.text(it.GUID);
    }
    if (n == "description") return frames_.text(it.Description);
    if (n == "author") return frames_.text(it.Author);
    if (n == "pubDate") return frames_.text(it.PubDate);
    // The entry is added as the element opens, so a category without text still leaves an empty
    // string.
    if (n == "category") return frames_.text(it.Categories.emplace_back());
    if (n == "encoded" && e.in(xml::kContent)) return frames_.text(it.Content);
    if (n == "creator" && e.in(xml::kDublinCore)) return frames_.text(it.Creator);
    if (n == "date" && e.in(xml::kDublinCore)) return frames_.text(it.DCDate);
    if (n == "enclosure") return enclosure(e, it.Enclosure ? *it.Enclosure : it.Enclosure.emplace());
    if (e.in(xml::kITunes)) {
      if (n == "duration") return frames_.text(it.ITunesDuration);
      if (n == "episode") return frames_.integer(it.ITunesEpisode);
      if (n == "image")
        return e.eachAttribute([&](std::string_view name, std::string_view value) {
          if (name == "href") it.ITunesImage = value;
          return true;
        }) && frames_.skip();
    }
    if (e.in(xml::kMedia)) {
      if (n == "content") return mediaContent(e, it.MediaContent.emplace_back());
      if (n == "thumbnail") return mediaThumbnail(e, it.MediaThumbnail.emplace_back());
    }
    return frames_.skip();
  }

  // Attributes absent from a later element keep the values of an earlier one.
  bool enclosure(const Element& e, RSSEnclosure& enc) {
    // A length that attribute() refuses makes the callback return false; the && then bypasses skip
    // and start() reports the failure.
    return e.eachAttribute([&](std::string_view name, std::string_view value) {
      if (name == "url") enc.URL = value;
      else if (name == "type") enc.Type = value;
      else if (name == "length") return frames_.attribute(value, enc.Length);
      return true;
    }) && frames_.skip();
  }

  bool mediaContent(const Element& e, MediaContent& m) {
    return e.eachAttribute([&](std::string_view name, std::string_view value) {
      if (name == "url") m.URL = value;
      else if (name == "type") m.Type = value;
      else if (name == "medium") m.Medium = value;
      else if (name == "width") return frames_.attribute(value, m.Width);
      else if (name == "height") return frames_.attribute(value, m.Height);
      return true;
    }) && frames_.skip();
  }

  bool mediaThumbnail(const Element& e, MediaThumbnail& m) {
    return e.eachAttribute([&](std::string_view name, std::string_view value) {
      if (name == "url") m.URL = value;
      else if (name == "width") return frames_.attribute(value, m.Width);
      else if (name == "height") return frames_.attribute(value, m.Height);
      return true;
    }) && frames_.skip();
  }

  xml::Frames frames_;
  RSSItem* item_ = nullptr;  // the open item
};

// Takes a copy because it lowers the case in place. The parts are looked for anywhere in the type,
// so "application/ogg" counts although it starts with neither prefix.
bool isMediaType(std::string type) {
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (type.starts_with("audio/") || type.starts_with("video/")) return true;
  for (std::string_view part : {"mpeg", "mp3", "mp4", "m4a", "ogg"})
    if (type.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

common::Result<RSS> decodeRSS(std::string_view body, xml::Reading reading) {
  // A fresh reader for each call keeps fields from a failed strict attempt out of the lenient one.
  // Frames and decoder must be given the same reading.
  RSSReader reader(reading);
  if (auto done = xml::decode(body, reader, reading); !done) return std::unexpected(done.error());
  return std::move(reader.rss);
}

bool isPodcast(const RSSChannel& channel) {
  if (!channel.ITunesAuthor.empty() || !channel.ITunesOwner.empty() || !channel.ITunesExplicit.empty() ||
      !channel.ITunesType.empty())
    return true;
  size_t media = 0;
  for (const RSSItem& item : channel.Items) {
    // One such item settles the matter for the whole channel; an episode of 0 is the default and
    // counts as none.
    if (!item.ITunesDuration.empty() || item.ITunesEpisode > 0) return true;
    if (item.Enclosure && !item.Enclosure->URL.empty() && isMediaType(item.Enclosure->Type)) ++media;
  }
  // The division rounds down and the comparison is strict: of 5 items 3 must carry media (3 > 2),
  // and of 4 items also 3, since 2 > 2 fails.
  return !channel.Items.empty() && media > channel.Items.size() / 2;
}

common::Result<std::vector<Item>> parseRSS(std::string_view body, std::string_view contentType, Feed& feed) {
  auto decoded = decodeLeniently(body, contentType, decodeRSS);
  // Returning before the first write to feed is what leaves it unchanged on failure.
  if (!decoded) return std::unexpected(decoded.error());
  RSSChannel& channel = decoded->Channel;

  feed.Title = channel.Title;
  feed.Description = channel.Description;
  feed.Language = channel.Language;
  feed.SiteURL = urls::normalizeURL(channel.Link);
  feed.ItemCount = int(channel.Items.size());
  // A missing or unreadable build date keeps the feed's earlier value, whereas the fields above
  // are overwritten even with empty text.
  if (auto built = parseItemDate(channel.LastBuildDate, false)) feed.LastBuildDate = *built;
  // Has to run before the loop below, which moves the enclosure URLs and types away. The category
  // is only set here, not reset when the channel is no podcast.
  if (isPodcast(channel)) feed.Category = CategoryPodcast;
  feed.MinCheckSeconds = channelMinCheckSeconds(channel.TTL, channel.UpdatePeriod, channel.UpdateFreq);

  // Read once, so that all items of one document share the same discovery time.
  const common::Time now = common::Time::Now();
  ItemDateRange dates;
  std::vector<Item> items;
  items.reserve(channel.Items.size());
  for (RSSItem& in : channel.Items) {
    Item& out = items.emplace_back();
    out.FeedURL = feed.URL;
    // Comes first because it reads the description, content and enclosure that later lines move
    // out.
    out.ImageURLs = extractItemImages(in);
    // A permalink guid that is a web address stands in for a missing link; the guid itself
    // is the stored item's identity and stays as written.
    std::string_view guid = trimSpace(in.GUID);
    bool guidIsLink = trimSpace(in.Link).empty() && in.GUIDIsPermaLink &&
                      (guid.starts_with("http://") || guid.starts_with("https://"));
    out.Link = itemLink(guidIsLink ? in.GUID : in.Link, in.Base, feed.URL);
    // Must follow the link's resolution, which still reads both strings. Without a guid, the
    // identity is the link as written in the document, not the resolved one.
    out.GUID = in.GUID.empty() ? std::move(in.Link) : std::move(in.GUID);
    out.Title = std::move(in.Title);
    out.Description = std::move(in.Description);
    out.Content = std::move(in.Content);
    out.Author = in.Author.empty() ? std::move(in.Creator) : std::move(in.Author);
    // The Dublin Core date is used only when pubDate is blank; a pubDate that is present but
    // unreadable leaves PubDate at its default, which the date range then ignores.
    if (auto published = parseItemDate(trimSpace(in.PubDate).empty() ? in.DCDate : in.PubDate, false))
      out.PubDate = *published;
    dates.add(out.PubDate);
    out.DiscoveredAt = now;
    if (in.Enclosure && !in.Enclosure->URL.empty())
      out.Enclosure = Enclosure{std::move(in.Enclosure->URL), std::move(in.Enclosure->Type), in.Enclosure->Length};
    out.Tags = std::move(in.Categories);
  }
  dates.applyTo(feed);
  return items;
}

// A failed parse and a document without items both give an empty vector; a caller that must tell
// them apart needs parseRSS.
std::vector<Item> parseRSSMetadata(std::string_view body, Feed& feed) { return parseRSS(body, "", feed).value_or(std::vector<Item>()); }

}  // namespace feeds
