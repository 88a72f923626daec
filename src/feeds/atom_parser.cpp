/*
 * Turns an Atom document into the fields of a Feed and a list of Items, in two steps. AtomReader
 * receives the XML events and collects the raw strings into an AtomFeed; parseAtomMetadata then
 * picks links, parses dates and moves the strings into Items. Choices between alternatives, such
 * as label or term and updated or published, wait for the second step, because the elements and
 * attributes may come in any order.
 */
#include <string_view>

#include "domains/util.h"
#include "feeds/item_dates.h"
#include "feeds/parser.h"
#include "feeds/xml_reader.h"

namespace feeds {

namespace {

using xml::Element;

// The frame on top of the stack decides what a child element means: a title under kFeed names the
// feed, one under kEntry the entry. Elements without a branch are skipped.
class AtomReader final : public xml::Handler {
 public:
  AtomFeed feed;

  bool start(const Element& e) override {
    switch (frames_.top()) {
      case xml::Frames::kDocument: return frames_.record(kFeed);  // the root's name is not checked
      case kFeed: return feedField(e);
      case kEntry: return entryField(e);
      case kAuthor: return e.local() == "name" ? frames_.text(entry_->Author.Name) : frames_.skip();
      default: return frames_.skip();
    }
  }
  void text(std::string_view data) override { frames_.characters(data); }
  bool end() override { return frames_.end(); }

 private:
  enum Kind { kFeed, kEntry, kAuthor };

  bool feedField(const Element& e) {
    std::string_view n = e.local();
    if (n == "entry") {
      // Set before the entry's frame opens, so entry_ is not null whenever start sees kEntry or
      // kAuthor.
      entry_ = &feed.Entries.emplace_back();
      return frames_.record(kEntry);
    }
    if (n == "title") return frames_.text(feed.Title);
    if (n == "link") return link(e, feed.Link.emplace_back());
    if (n == "updated") return frames_.text(feed.Updated);
    return frames_.skip();
  }

  bool entryField(const Element& e) {
    AtomEntry& en = *entry_;
    std::string_view n = e.local();
    if (n == "id") return frames_.text(en.ID);
    if (n == "title") return frames_.text(en.Title);
    if (n == "link") return link(e, en.Links.emplace_back());
    if (n == "summary") return frames_.text(en.Summary);
    if (n == "content") {
      // The type is an attribute and has to be taken here, before the frame turns to the element's
      // text.
      e.eachAttribute([&](std::string_view name, std::string_view value) {
        if (name == "type") en.Content.Type = value;
        return true;
      });
      return frames_.text(en.Content.Value);
    }
    if (n == "author") return frames_.record(kAuthor);
    if (n == "updated") return frames_.text(en.Updated);
    if (n == "published") return frames_.text(en.Published);
    if (n == "category") {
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

  // Callers append the empty AtomLink first, so a link without an href is kept too, with an empty
  // Href.
  bool link(const Element& e, AtomLink& l) {
    e.eachAttribute([&](std::string_view name, std::string_view value) {
      if (name == "href") l.Href = value;
      else if (name == "rel") l.Rel = value;
      else if (name == "type") l.Type = value;
      return true;
    });
    return frames_.skip();
  }

  xml::Frames frames_;
  AtomEntry* entry_ = nullptr;  // the open entry; entries are only added between entries
};

// A link without rel counts as alternate, as RFC 4287 has it.
bool isAlternate(const AtomLink& l) { return l.Rel.empty() || l.Rel == "alternate"; }

// The entry's page: the first alternate link, else (when that gives nothing) its first link.
std::string entryLink(const AtomEntry& entry) {
  std::string link;
  for (const AtomLink& l : entry.Links)
    if (isAlternate(l)) {
      // The search ends at the first alternate link even if its href is empty; the entry's first
      // link is then the fallback. An entry with only an enclosure link gets that address, one
      // without links an empty string.
      link = l.Href;
      break;
    }
  if (link.empty() && !entry.Links.empty()) link = entry.Links.front().Href;
  return link;
}

}  // namespace

common::Result<AtomFeed> decodeAtom(std::string_view body) {
  AtomReader reader;
  if (auto done = xml::decode(body, reader); !done) return std::unexpected(done.error());
  // The feed is a member of reader, so without the move it would be copied.
  return std::move(reader.feed);
}

std::vector<Item> parseAtomMetadata(std::string_view body, Feed& feed) {
  auto decoded = decodeAtom(body);
  // A document that cannot be decoded leaves feed untouched. An empty list alone does not tell
  // this from a feed without entries.
  if (!decoded) return {};
  AtomFeed& atom = *decoded;

  feed.Title = atom.Title;
  // The first alternate link with no type or an html one, such as text/html or
  // application/xhtml+xml, is the site; an alternate of type application/atom+xml is passed over.
  // If none fits, SiteURL keeps its value.
  for (const AtomLink& l : atom.Link)
    if (isAlternate(l) && (l.Type.empty() || l.Type.find("html") != std::string::npos)) {
      feed.SiteURL = domains::normalizeURL(l.Href);
      break;
    }
  feed.ItemCount = int(atom.Entries.size());
  if (auto updated = parseRFC3339(atom.Updated)) feed.LastBuildDate = *updated;

  const common::Time now = common::Time::Now();
  ItemDateRange dates;
  std::vector<Item> items;
  items.reserve(atom.Entries.size());
  for (AtomEntry& in : atom.Entries) {
    Item& out = items.emplace_back();
    out.FeedURL = feed.URL;
    out.Link = entryLink(in);
    // Link has to be set before this line, since it stands in for a missing id.
    out.GUID = in.ID.empty() ? out.Link : std::move(in.ID);
    out.Title = std::move(in.Title);
    out.Description = std::move(in.Summary);
    out.Content = std::move(in.Content.Value);
    out.Author = std::move(in.Author.Name);
    // A present but unreadable updated leaves the entry undated; published is only the
    // fallback for an empty one.
    if (auto date = parseRFC3339(in.Updated.empty() ? in.Published : in.Updated)) out.PubDate = *date;
    dates.add(out.PubDate);
    out.DiscoveredAt = now;
    // Each category gives at most one tag: term "tech" with label "Technology" yields
    // "Technology", and one with neither yields none.
    for (AtomCategory& c : in.Categories)
      if (!c.Label.empty())
        out.Tags.push_back(std::move(c.Label));
      else if (!c.Term.empty())
        out.Tags.push_back(std::move(c.Term));
  }
  dates.applyTo(feed);
  return items;
}

}  // namespace feeds
