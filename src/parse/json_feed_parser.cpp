#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "parse/charset.h"
#include "parse/item_dates.h"
#include "parse/item_links.h"
#include "parse/parser.h"
#include "urls/url.h"

namespace feeds {

namespace {

using json = nlohmann::json;

// Whether a key names a field without regard to case, folded as Go's encoding/json folds
// keys: ASCII letters by case, and the long s and the Kelvin sign as s and k.
bool equalFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char c = key[i];
    if (key.substr(i).starts_with("\xC5\xBF")) {  // U+017F
      c = 's';
      i += 2;
    } else if (key.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A
      c = 'k';
      i += 3;
    } else {
      ++i;
    }
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != want) return false;
  }
  return i == key.size();
}

// The index of the field a key names: the exact name first, else the first that matches
// without regard to case; -1 for an unknown key.
int fieldIndex(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0, folded = -1;
  for (std::string_view name : names) {
    if (key == name) return i;
    if (folded < 0 && equalFold(key, name)) folded = i;
    ++i;
  }
  return folded;
}

// Decodes a JSON Feed from parser events in one pass, with the rules of Go's encoding/json
// into the records: a later duplicate key overwrites, null leaves a text or number as it was
// and empties a list, a repeated array decodes into the elements already there, unknown keys
// take any value, and a value of the wrong type fails the document.
class JSONFeedReader {
 public:
  JSONFeed feed;

  bool null() {
    switch (place()) {
      case kElement: return nextElement(false);
      case kMember:
        if (isList(slot_.kind)) resizeList(slot_.kind, slot_.target, 0);
        return true;
      default: return true;  // a null document decodes to the empty record
    }
  }
  bool boolean(bool) { return ignored(); }
  bool number_integer(json::number_integer_t v) { return integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return v <= uint64_t(INT64_MAX) ? integer(int64_t(v)) : ignored(); }
  bool number_float(json::number_float_t, const json::string_t&) { return ignored(); }
  bool binary(json::binary_t&) { return false; }
  bool string(json::string_t& v) {
    switch (place()) {
      case kSkipped: return true;
      case kElement:
        if (top().kind != kTags) return false;
        listAt<std::string>(top().target, top().next++) = std::move(v);
        return true;
      case kMember:
        if (slot_.kind == kText) *static_cast<std::string*>(slot_.target) = std::move(v);
        return slot_.kind == kText || slot_.kind == kIgnore;
      default: return false;
    }
  }

  bool start_object(std::size_t) {
    switch (place()) {
      case kSkipped: return deeper();
      case kRootValue: return enter(kFeed, &feed);
      case kElement: return nextElement(true);
      case kMember: return slot_.kind == kIgnore && enter(kSkip, nullptr);
    }
    return false;
  }
  bool start_array(std::size_t) {
    switch (place()) {
      case kSkipped: return deeper();
      case kMember:
        if (slot_.kind == kIgnore) return enter(kSkip, nullptr);
        return isList(slot_.kind) && enter(slot_.kind, slot_.target);
      default: return false;
    }
  }
  bool end_object() { return leave(); }
  bool end_array() {
    if (isList(top().kind)) resizeList(top().kind, top().target, top().next);
    return leave();
  }

  bool key(json::string_t& k) {
    if (place() == kSkipped) return true;
    slot_ = Slot{kIgnore, nullptr};
    void* record = top().target;
    switch (top().kind) {
      case kFeed: {
        auto& f = *static_cast<JSONFeed*>(record);
        switch (fieldIndex(k, {"version", "title", "home_page_url", "feed_url", "description", "language", "items"})) {
          case 0: return text(f.Version);
          case 1: return text(f.Title);
          case 2: return text(f.HomePageURL);
          case 3: return text(f.FeedURL);
          case 4: return text(f.Description);
          case 5: return text(f.Language);
          case 6: return member(kItems, &f.Items);
        }
        return true;
      }
      case kItem: {
        auto& it = *static_cast<JSONFeedItem*>(record);
        switch (fieldIndex(k, {"id", "url", "title", "content_html", "content_text", "summary", "image",
                               "date_published", "date_modified", "authors", "tags", "attachments"})) {
          case 0: return text(it.ID);
          case 1: return text(it.URL);
          case 2: return text(it.Title);
          case 3: return text(it.ContentHTML);
          case 4: return text(it.ContentText);
          case 5: return text(it.Summary);
          case 6: return text(it.Image);
          case 7: return text(it.DatePublished);
          case 8: return text(it.DateModified);
          case 9: return member(kAuthors, &it.Authors);
          case 10: return member(kTags, &it.Tags);
          case 11: return member(kAttachments, &it.Attachments);
        }
        return true;
      }
      case kAuthor: {
        auto& a = *static_cast<JSONFeedAuthor*>(record);
        switch (fieldIndex(k, {"name", "url"})) {
          case 0: return text(a.Name);
          case 1: return text(a.URL);
        }
        return true;
      }
      case kAttachment: {
        auto& a = *static_cast<JSONFeedAttachment*>(record);
        switch (fieldIndex(k, {"url", "mime_type", "size_in_bytes"})) {
          case 0: return text(a.URL);
          case 1: return text(a.MimeType);
          case 2: return member(kInteger, &a.SizeInBytes);
        }
        return true;
      }
      default: return false;
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Open values (records, lists, a skipped subtree) and member slots.
  enum Kind { kSkip, kFeed, kItem, kAuthor, kAttachment, kItems, kAuthors, kTags, kAttachments, kText, kInteger, kIgnore };
  // Where the next value goes.
  enum Place { kSkipped, kRootValue, kElement, kMember };
  struct Frame {
    Kind kind;
    void* target;     // the record an object fills or the list an array fills
    size_t next = 0;  // for a list: the next element's index; for a skipped subtree: its depth
  };
  struct Slot {
    Kind kind;
    void* target;
  };

  static bool isList(Kind k) { return k == kItems || k == kAuthors || k == kTags || k == kAttachments; }
  Frame& top() { return stack_.back(); }
  Place place() {
    if (stack_.empty()) return kRootValue;
    if (top().kind == kSkip) return kSkipped;
    return isList(top().kind) ? kElement : kMember;
  }

  bool text(std::string& field) { return member(kText, &field); }
  bool member(Kind kind, void* field) {
    slot_ = Slot{kind, field};
    return true;
  }

  bool integer(int64_t v) {
    if (place() == kSkipped) return true;
    if (place() != kMember) return false;
    if (slot_.kind == kInteger) *static_cast<int64_t*>(slot_.target) = v;
    return slot_.kind == kInteger || slot_.kind == kIgnore;
  }
  // A value that fits no field: fine where it is skipped or under an unknown key.
  bool ignored() { return place() == kSkipped || (place() == kMember && slot_.kind == kIgnore); }

  template <class T>
  static T& listAt(void* list, size_t i) {
    auto& v = *static_cast<std::vector<T>*>(list);
    if (v.size() <= i) v.resize(i + 1);
    return v[i];
  }
  static void resizeList(Kind kind, void* list, size_t n) {
    switch (kind) {
      case kItems: static_cast<std::vector<JSONFeedItem>*>(list)->resize(n); break;
      case kAuthors: static_cast<std::vector<JSONFeedAuthor>*>(list)->resize(n); break;
      case kTags: static_cast<std::vector<std::string>*>(list)->resize(n); break;
      case kAttachments: static_cast<std::vector<JSONFeedAttachment>*>(list)->resize(n); break;
      default: break;
    }
  }

  // The next element of the open list, opened when it is an object; null keeps it as it is.
  bool nextElement(bool object) {
    Frame& list = top();
    size_t i = list.next++;
    switch (list.kind) {
      case kItems: {
        auto& e = listAt<JSONFeedItem>(list.target, i);
        return !object || enter(kItem, &e);
      }
      case kAuthors: {
        auto& e = listAt<JSONFeedAuthor>(list.target, i);
        return !object || enter(kAuthor, &e);
      }
      case kAttachments: {
        auto& e = listAt<JSONFeedAttachment>(list.target, i);
        return !object || enter(kAttachment, &e);
      }
      case kTags: listAt<std::string>(list.target, i); return !object;
      default: return false;
    }
  }

  bool enter(Kind kind, void* target) {
    stack_.push_back({kind, target, kind == kSkip ? 1u : 0u});
    return true;
  }
  bool deeper() {
    ++top().next;
    return true;
  }
  bool leave() {
    if (top().kind == kSkip && --top().next > 0) return true;
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  Slot slot_{kIgnore, nullptr};  // where the value after the last key goes
};

}  // namespace

common::Result<JSONFeed> decodeJSONFeed(std::string_view body) {
  // encoding/json takes no byte order mark; the JSON reader here would skip it.
  if (body.starts_with("\xEF\xBB\xBF")) return common::fail("invalid character looking for beginning of value");
  JSONFeedReader reader;
  if (!json::sax_parse(body.begin(), body.end(), &reader)) return common::fail("invalid JSON Feed document");
  return std::move(reader.feed);
}

common::Result<std::vector<Item>> parseJSONFeed(std::string_view body, std::string_view contentType, Feed& feed) {
  auto decoded = decodeJSONFeed(body);
  // Read again as UTF-8 from its character set, without a byte order mark.
  if (!decoded) decoded = decodeJSONFeed(toUTF8(body, contentType));
  if (!decoded) return std::unexpected(decoded.error());
  JSONFeed& jf = *decoded;

  feed.Title = jf.Title;
  feed.Description = jf.Description;
  feed.Language = jf.Language;
  feed.SiteURL = urls::normalizeURL(jf.HomePageURL);
  feed.ItemCount = int(jf.Items.size());

  const common::Time now = common::Time::Now();
  ItemDateRange dates;
  std::vector<Item> items;
  items.reserve(jf.Items.size());
  for (JSONFeedItem& in : jf.Items) {
    Item& out = items.emplace_back();
    out.FeedURL = feed.URL;
    out.Link = itemLink(in.URL, "", feed.URL);
    out.GUID = in.ID.empty() ? std::move(in.URL) : std::move(in.ID);
    out.Title = std::move(in.Title);
    out.Description = std::move(in.Summary);
    out.Content = in.ContentHTML.empty() ? std::move(in.ContentText) : std::move(in.ContentHTML);
    if (!in.Authors.empty()) out.Author = std::move(in.Authors.front().Name);
    if (auto date = parseItemDate(in.DatePublished.empty() ? in.DateModified : in.DatePublished, true)) out.PubDate = *date;
    dates.add(out.PubDate);
    out.DiscoveredAt = now;
    for (JSONFeedAttachment& a : in.Attachments)
      if (!a.URL.empty()) {
        out.Enclosure = Enclosure{std::move(a.URL), std::move(a.MimeType), a.SizeInBytes};
        break;
      }
    if (!in.Image.empty()) out.ImageURLs.push_back(std::move(in.Image));
    out.Tags = std::move(in.Tags);
  }
  dates.applyTo(feed);
  return items;
}

std::vector<Item> parseJSONFeedMetadata(std::string_view body, Feed& feed) {
  return parseJSONFeed(body, "", feed).value_or(std::vector<Item>());
}

common::Result<std::vector<Item>> parseFeedDocument(std::string_view body, std::string_view contentType, Feed& feed) {
  if (feed.Type == "rss") return parseRSS(body, contentType, feed);
  if (feed.Type == "atom") return parseAtom(body, contentType, feed);
  if (feed.Type == "json") return parseJSONFeed(body, contentType, feed);
  return std::vector<Item>();
}

}  // namespace feeds
