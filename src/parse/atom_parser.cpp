/*
 * Reads Atom documents into feed items in two steps. First decodeAtom runs the XML decoder over
 * the body, and AtomReader's handlers collect the raw fields into an AtomFeed. Then parseAtom
 * chooses among those fields, for example which link and which date count, and fills the Feed and
 * one Item per entry. The choice waits for the whole document because elements may come in any
 * order.
 */
#include <string_view>

#include "parse/item_dates.h"
#include "parse/item_links.h"
#include "parse/lenient.h"
#include "parse/parser.h"
#include "parse/xml_reader.h"
#include "urls/url.h"

namespace feeds {

namespace {

using xml::Element;

// Handles the XML events of one document. start looks at the record that encloses the new element
// (document, feed, entry or author) and either opens another record, directs the element's text to
// a field, or skips it. Since a field is chosen by its parent, a title in an entry never lands in
// the feed's title. Names are compared by their local part, so a namespace prefix makes no
// difference.
class AtomReader final : public xml::Handler {
 public:
  explicit AtomReader(xml::Reading reading) : frames_(reading) {}
  AtomFeed feed;

  bool start(const Element& e) override {
    switch (frames_.top()) {
      case xml::Frames::kDocument:
        // The root's name is not checked, but an entry as the root is a feed of that entry.
        if (e.local() == "entry") {
          feed.LoneEntry = true;
          return entry();
        }
        return frames_.record(kFeed);
      case kFeed: return feedField(e);
      case kEntry: return entryField(e);
      case kAuthor: return e.local() == "name" ? frames_.text(entry_->Author.Name) : frames_.skip();
      default: return frames_.child();
    }
  }
  void text(std::string_view data) override { frames_.characters(data); }
  bool end() override { return frames_.end(); }

 private:
  enum Kind { kFeed, kEntry, kAuthor };

  // Entries are only added between entries, so the open one stays where it is.
  bool entry() {
    entry_ = &feed.Entries.emplace_back();
    return frames_.record(kEntry);
  }

  // A text construct: of type xhtml, its text is all the text inside its div.
  bool textConstruct(const Element& e, std::string& field) {
    bool xhtml = false;
    e.eachAttribute([&](std::string_view name, std::string_view value) {
      if (name == "type") xhtml = value == "xhtml";
      return true;
    });
    return frames_.text(field, xhtml);
  }

  bool feedField(const Element& e) {
    std::string_view n = e.local();
    if (n == "entry") return entry();
    if (n == "title") return textConstruct(e, feed.Title);
    if (n == "subtitle") return textConstruct(e, feed.Subtitle);
    // Every link is kept, whatever its rel, and parseAtom picks one later.
    if (n == "link") return link(e, feed.Link.emplace_back());
    if (n == "updated") return frames_.text(feed.Updated);
    return frames_.skip();
  }

  bool entryField(const Element& e) {
    AtomEntry& en = *entry_;
    std::string_view n = e.local();
    if (n == "id") return frames_.text(en.ID);
    if (n == "title") return textConstruct(e, en.Title);
    if (n == "link") return link(e, en.Links.emplace_back());
    if (n == "summary") return textConstruct(e, en.Summary);
    if (n == "content") {
      // The type must be known before the text is requested, as xhtml content is gathered
      // differently.
      e.eachAttribute([&](std::string_view name, std::string_view value) {
        if (name == "type") en.Content.Type = value;
        return true;
      });
      return frames_.text(en.Content.Value, en.Content.Type == "xhtml");
    }
    if (n == "author") return frames_.record(kAuthor);
    if (n == "updated") return frames_.text(en.Updated);
    if (n == "published") return frames_.text(en.Published);
    if (n == "modified") return frames_.text(en.Modified);
    if (n == "issued") return frames_.text(en.Issued);
    if (n == "category") {
      // The category's data is in its attributes, so the element's content is skipped.
      AtomCategory& c = en.Categories.emplace_back();
      e.eachAttribute([&](std::string_view name, std::string_view value) {
        if (name == "term") c.Term = value;
        else if (name == "label") c.Label = value;
        return true;
      });
      return frames_.skip();
    }
    return frames_.skip();
  }

  bool link(const Element& e, AtomLink& l) {
    e.eachAttribute([&](std::string_view name, std::string_view value) {
      if (name == "href") l.Href = value;
      else if (name == "rel") l.Rel = value;
      else if (name == "type") l.Type = value;
      return true;
    });
    // Kept with the link because the base belongs to this element, and relative addresses are
    // resolved only after decoding.
    l.Base = e.base();
    return frames_.skip();
  }

  xml::Frames frames_;
  AtomEntry* entry_ = nullptr;  // the open entry
};

// Atom gives a link without rel the meaning of "alternate".
bool isAlternate(const AtomLink& l) { return l.Rel.empty() || l.Rel == "alternate"; }

// The entry's page: the first alternate link, else (when that gives nothing) its first link.
const AtomLink* entryLink(const AtomEntry& entry) {
  const AtomLink* link = nullptr;
  for (const AtomLink& l : entry.Links)
    if (isAlternate(l)) {
      link = &l;
      break;
    }
  // For a "self" link to /a followed by an alternate with an empty href, this gives the link to
  // /a. The result is null only for an entry without links.
  if ((link == nullptr || link->Href.empty()) && !entry.Links.empty()) link = &entry.Links.front();
  return link;
}

// The entry's date: updated, else published, else the dates of Atom 0.3. A present but
// unreadable date leaves the entry undated; the others are only fallbacks for empty ones.
const std::string& entryDate(const AtomEntry& entry) {
  for (const std::string* date : {&entry.Updated, &entry.Published, &entry.Modified})
    if (!date->empty()) return *date;
  return entry.Issued;
}

}  // namespace

// The reader is local, so each call starts from an empty feed and nothing of a failed attempt
// carries over to another.
common::Result<AtomFeed> decodeAtom(std::string_view body, xml::Reading reading) {
  AtomReader reader(reading);
  if (auto done = xml::decode(body, reader, reading); !done) return std::unexpected(done.error());
  return std::move(reader.feed);
}

// Returns the items in document order and updates feed as it goes. When decoding fails, feed is
// left as it was.
common::Result<std::vector<Item>> parseAtom(std::string_view body, std::string_view contentType, Feed& feed) {
  auto decoded = decodeLeniently(body, contentType, decodeAtom);
  if (!decoded) return std::unexpected(decoded.error());
  AtomFeed& atom = *decoded;

  // A lone entry says nothing about its feed, so the feed keeps what it had.
  if (!atom.LoneEntry) {
    feed.Title = atom.Title;
    feed.Description = atom.Subtitle;
  }
  // Takes the first alternate link that is untyped or an HTML type: "application/xhtml+xml"
  // passes, "application/json" does not. Without such a link, SiteURL keeps its value.
  for (const AtomLink& l : atom.Link)
    if (isAlternate(l) && (l.Type.empty() || l.Type.find("html") != std::string::npos)) {
      feed.SiteURL = urls::normalizeURL(l.Href);
      break;
    }
  feed.ItemCount = int(atom.Entries.size());
  // A missing or unreadable date leaves the earlier LastBuildDate in place.
  if (auto updated = parseItemDate(atom.Updated, true)) feed.LastBuildDate = *updated;

  // Taken once, so all items of one document share the same discovery time.
  const common::Time now = common::Time::Now();
  ItemDateRange dates;
  std::vector<Item> items;
  items.reserve(atom.Entries.size());
  // Not const, because the strings are moved out of the entries; each must be read for the last
  // time before its move.
  for (AtomEntry& in : atom.Entries) {
    Item& out = items.emplace_back();
    out.FeedURL = feed.URL;
    const AtomLink* link = entryLink(in);
    std::string href = link != nullptr ? link->Href : std::string();
    out.Link = itemLink(href, link != nullptr ? std::string_view(link->Base) : std::string_view(), feed.URL);
    // An entry without an id is identified by its href as written, not by the resolved link. The
    // move must come after itemLink has used href.
    out.GUID = in.ID.empty() ? std::move(href) : std::move(in.ID);
    out.Title = std::move(in.Title);
    out.Description = std::move(in.Summary);
    out.Content = std::move(in.Content.Value);
    out.Author = std::move(in.Author.Name);
    // An undated entry keeps the default PubDate of Item.
    if (auto date = parseItemDate(entryDate(in), true)) out.PubDate = *date;
    dates.add(out.PubDate);
    out.DiscoveredAt = now;
    // The label, meant for people, wins over the term: term "tech" with label "Technology" gives
    // the tag "Technology". A category with neither gives no tag.
    for (AtomCategory& c : in.Categories)
      if (!c.Label.empty())
        out.Tags.push_back(std::move(c.Label));
      else if (!c.Term.empty())
        out.Tags.push_back(std::move(c.Term));
  }
  dates.applyTo(feed);
  return items;
}

// Drops the error: a body that cannot be decoded gives an empty list, just as a feed without
// entries does.
std::vector<Item> parseAtomMetadata(std::string_view body, Feed& feed) { return parseAtom(body, "", feed).value_or(std::vector<Item>()); }

}  // namespace feeds
