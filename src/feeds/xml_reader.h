#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// The namespace bindings in scope, innermost last.
class Namespaces {
 public:
  // The namespace URI of a name with this prefix ("" for none): the innermost binding, or
  // the prefix itself when nothing binds it.
  std::string_view resolve(std::string_view prefix) const;
  void bind(std::string_view prefix, std::string_view uri) { bindings_.push_back({std::string(prefix), std::string(uri)}); }
  size_t size() const { return bindings_.size(); }
  void truncate(size_t n) { bindings_.resize(n); }

 private:
  struct Binding {
    std::string prefix, uri;
  };
  std::vector<Binding> bindings_;
};

// A start tag as the handler sees it, valid during the call only.
class Element {
 public:
  Element(std::string_view prefix, std::string_view local, const char** attributes, int attributeCount,
          const Namespaces& ns)
      : prefix_(prefix), local_(local), attributes_(attributes), count_(attributeCount), ns_(ns) {}

  std::string_view local() const { return local_; }
  // Whether the element's namespace URI is exactly uri.
  bool in(std::string_view uri) const { return ns_.resolve(prefix_) == uri; }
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

common::Result<void> decode(std::string_view body, Handler& handler);

// The open elements of a record decoder: a record of the decoder's own kinds (0 and up), a
// text field that takes the element's own character data, an integer field, or a subtree
// that is skipped. Child elements of a field are skipped, so their text is not the field's.
class Frames {
 public:
  static constexpr int kDocument = -1;  // no element open yet

  int top() const { return frames_.empty() ? kDocument : frames_.back().kind; }
  bool record(int kind) {
    frames_.push_back({kind, nullptr});
    return true;
  }
  bool skip() { return record(kSkip); }
  // The last matching element wins, also when it is empty.
  bool text(std::string& field) {
    field.clear();
    frames_.push_back({kText, &field});
    return true;
  }
  bool integer(int64_t& field) {
    scratch_.clear();
    frames_.push_back({kInteger, &field});
    return true;
  }
  void characters(std::string_view data);
  // False when an integer field's text is not an integer.
  bool end();

 private:
  static constexpr int kSkip = -2, kText = -3, kInteger = -4;
  struct Frame {
    int kind;
    void* field;
  };
  std::vector<Frame> frames_;
  std::string scratch_;  // text of the open integer field
};

// An integer field's text: empty gives 0, otherwise the trimmed text must be a base-10
// 64-bit integer with an optional sign. A whitespace-only text therefore fails, as it does
// in the Go decoder.
bool parseInteger(std::string_view text, int64_t& out);

}  // namespace feeds::xml
