#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

// A streaming reader of feed XML on top of expat. Where expat and Go's encoding/xml (strict
// mode, no character-set reader) disagree, it decodes as the Go decoder does, which is the
// behaviour the feed records are defined by:
// - names are split at their colon and prefixes resolved here, not by expat, so that an
//   undeclared prefix is kept as the namespace text instead of failing the document;
// - only the five predefined named entities exist: a reference to any other, also one the
//   DOCTYPE declares, fails the document;
// - a declaration naming an encoding other than UTF-8, or an XML version other than 1.0,
//   fails the document; the bytes must be valid UTF-8;
// - white space before the first markup is skipped, and nothing after the end of the root
//   element is read.
namespace feeds::xml {

inline constexpr std::string_view kITunes = "http://www.itunes.com/dtds/podcast-1.0.dtd";
inline constexpr std::string_view kContent = "http://purl.org/rss/1.0/modules/content/";
inline constexpr std::string_view kSyndication = "http://purl.org/rss/1.0/modules/syndication/";
inline constexpr std::string_view kDublinCore = "http://purl.org/dc/elements/1.1/";
inline constexpr std::string_view kMedia = "http://search.yahoo.com/mrss/";

// How a document is read. Strict: the rules above, nothing more. Lenient: what real
// publishers write: the text is first repaired into well-formed XML (see repairXML), entities
// the internal DTD subset declares are expanded (with expat's cap on amplification, so an
// entity bomb still fails), and an integer field that does not read stays 0. A leniently read
// body must already be UTF-8 (see toUTF8).
enum class Reading { Strict, Lenient };

// The namespace bindings in scope. Lookups take constant time whatever the number of
// bindings, so a document declaring thousands of namespaces costs no more per element.
class Namespaces {
 public:
  // The namespace URI of a name with this prefix ("" for none): the innermost binding, or
  // the prefix itself when nothing binds it.
  std::string_view resolve(std::string_view prefix) const;
  void bind(std::string_view prefix, std::string_view uri);
  size_t size() const { return undo_.size(); }
  // Drops the bindings made after the first n.
  void truncate(size_t n);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Per prefix, its bindings innermost last; the undo list names them in binding order.
  std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> bound_;
  std::vector<std::vector<std::string>*> undo_;
};

// A start tag as the handler sees it, valid during the call only.
class Element {
 public:
  Element(std::string_view prefix, std::string_view local, const char** attributes, int attributeCount,
          const Namespaces& ns, std::string_view base)
      : prefix_(prefix), local_(local), attributes_(attributes), count_(attributeCount), ns_(ns), base_(base) {}

  std::string_view local() const { return local_; }
  // Whether the element's namespace URI is exactly uri.
  bool in(std::string_view uri) const { return ns_.resolve(prefix_) == uri; }
  // The base URL that xml:base attributes set for this element, resolved outwards; empty
  // when none is in scope.
  std::string_view base() const { return base_; }
  // Calls f(local name, value) for each attribute written in the tag, in order. Attribute
  // names are matched by local name in any namespace.
  template <class F>
  bool eachAttribute(F&& f) const {
    for (int i = 0; i < count_; i += 2)
      if (!f(localPart(attributes_[i]), std::string_view(attributes_[i + 1]))) return false;
    return true;
  }

  // The local part of a raw name: after its one colon, or the whole name when it has none,
  // more than one, or nothing on a side of it.
  static std::string_view localPart(std::string_view name);

 private:
  std::string_view prefix_, local_;
  const char** attributes_;
  int count_;
  const Namespaces& ns_;
  std::string_view base_;
};

// Receives the document's events. Returning false fails the document.
class Handler {
 public:
  virtual bool start(const Element& element) = 0;
  virtual void text(std::string_view data) = 0;  // character data, CDATA included, in pieces
  virtual bool end() = 0;

 protected:
  ~Handler() = default;
};

common::Result<void> decode(std::string_view body, Handler& handler, Reading reading = Reading::Strict);

// The open elements of a record decoder: a record of the decoder's own kinds (0 and up), a
// text field that takes the element's own character data, a text field that takes all the
// text inside it (Atom's xhtml), an integer field, or a subtree that is skipped. Other child
// elements of a field are skipped, so their text is not the field's.
class Frames {
 public:
  static constexpr int kDocument = -1;  // no element open yet

  explicit Frames(Reading reading = Reading::Strict) : lenient_(reading == Reading::Lenient) {}

  int top() const { return frames_.empty() ? kDocument : frames_.back().kind; }
  bool record(int kind) {
    frames_.push_back({kind, nullptr});
    return true;
  }
  bool skip() { return record(kSkip); }
  // An element the decoder has no field for: part of the text of an open deep text field,
  // else skipped.
  bool child() {
    if (top() == kDeepText) {
      frames_.push_back(frames_.back());
      return true;
    }
    return skip();
  }
  // The last matching element wins, also when it is empty.
  bool text(std::string& field, bool deep = false) {
    field.clear();
    frames_.push_back({deep ? kDeepText : kText, &field});
    return true;
  }
  bool integer(int64_t& field) {
    scratch_.clear();
    frames_.push_back({kInteger, &field});
    return true;
  }
  void characters(std::string_view data);
  // False when an integer field's text is not an integer (read strictly).
  bool end();
  // An integer attribute; false when it is not an integer (read strictly).
  bool attribute(std::string_view value, int64_t& field) const;

 private:
  static constexpr int kSkip = -2, kText = -3, kInteger = -4, kDeepText = -5;
  struct Frame {
    int kind;
    void* field;
  };
  std::vector<Frame> frames_;
  std::string scratch_;  // text of the open integer field
  bool lenient_;
};

// An integer field's text: empty gives 0, otherwise the trimmed text must be a base-10
// 64-bit integer with an optional sign. A whitespace-only text therefore fails, as it does
// in the Go decoder.
bool parseInteger(std::string_view text, int64_t& out);

}  // namespace feeds::xml
