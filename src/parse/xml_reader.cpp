#include "parse/xml_reader.h"

#include <strings.h>

#include <climits>
#include <cstring>

// Debian's expat is built with DTD support; this exposes its entity-amplification limits.
#define XML_DTD
#include <expat.h>

#include "parse/trim.h"
#include "parse/xml_repair.h"
#include "urls/url.h"

namespace feeds::xml {

std::string_view Namespaces::resolve(std::string_view prefix) const {
  if (prefix == "xmlns") return prefix;
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  auto it = bound_.find(prefix);
  return it == bound_.end() || it->second.empty() ? prefix : std::string_view(it->second.back());
}

void Namespaces::bind(std::string_view prefix, std::string_view uri) {
  auto it = bound_.find(prefix);
  if (it == bound_.end()) it = bound_.emplace(std::string(prefix), std::vector<std::string>()).first;
  it->second.emplace_back(uri);
  undo_.push_back(&it->second);  // elements of an unordered_map stay where they are on rehash
}

void Namespaces::truncate(size_t n) {
  while (undo_.size() > n) {
    undo_.back()->pop_back();
    undo_.pop_back();
  }
}

namespace {

// (prefix, local) of a raw name, split as Go's decoder splits it.
std::pair<std::string_view, std::string_view> splitName(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size() ||
      name.find(':', colon + 1) != std::string_view::npos)
    return {std::string_view(), name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// Whether a raw start tag refers to a named entity other than the predefined five. Inside
// a tag a reference can only stand in an attribute value.
bool refersToUnknownEntity(std::string_view tag) {
  for (size_t amp = tag.find('&'); amp != std::string_view::npos; amp = tag.find('&', amp + 1)) {
    if (amp + 1 < tag.size() && tag[amp + 1] == '#') continue;
    size_t semi = tag.find(';', amp);
    std::string_view name = tag.substr(amp + 1, semi == std::string_view::npos ? 0 : semi - amp - 1);
    if (name != "lt" && name != "gt" && name != "amp" && name != "apos" && name != "quot") return true;
  }
  return false;
}

class Reader {
 public:
  Reader(std::string_view body, Handler& handler, Reading reading)
      : body_(body), handler_(handler), strict_(reading == Reading::Strict) {
    parser_ = XML_ParserCreate("UTF-8");  // no character-set conversion: the bytes must be UTF-8
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, onStart, onEnd);
    XML_SetCharacterDataHandler(parser_, onText);
    if (strict_) {
      XML_SetXmlDeclHandler(parser_, onDeclaration);
      XML_SetStartDoctypeDeclHandler(parser_, onDoctype);
      // A default handler keeps expat from expanding entities the DOCTYPE declares; their
      // references then arrive as skipped entities, like those of an external DTD.
      XML_SetDefaultHandler(parser_, [](void*, const XML_Char*, int) {});
      XML_SetSkippedEntityHandler(parser_, onSkippedEntity);
    } else {
      // Declared entities are expanded; a document whose expansion exceeds 100 times its own
      // size once past 1 MiB of output fails.
      XML_SetBillionLaughsAttackProtectionActivationThreshold(parser_, 1 << 20);
      XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser_, 100.0f);
    }
  }
  ~Reader() { XML_ParserFree(parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  common::Result<void> run() {
    if (body_.starts_with("\xEF\xBB\xBF")) body_.remove_prefix(3);  // expat takes a byte order mark only first
    while (!body_.empty() && (body_[0] == ' ' || body_[0] == '\t' || body_[0] == '\r' || body_[0] == '\n'))
      body_.remove_prefix(1);
    std::string_view rest = body_;
    XML_Status status = XML_STATUS_OK;
    do {
      size_t n = std::min<size_t>(rest.size(), INT_MAX / 2);
      status = XML_Parse(parser_, rest.data(), int(n), n == rest.size());
      rest.remove_prefix(n);
    } while (status == XML_STATUS_OK && !rest.empty());
    if (rootEnded_) return {};
    if (!failure_.empty()) return common::fail(failure_);
    return common::fail("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " +
                        XML_ErrorString(XML_GetErrorCode(parser_)));
  }

 private:
  static Reader& self(void* data) { return *static_cast<Reader*>(data); }

  void stop(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }

  static void onDeclaration(void* data, const XML_Char* version, const XML_Char* encoding, int) {
    Reader& r = self(data);
    if (version != nullptr && std::strcmp(version, "1.0") != 0)
      r.stop(std::string("unsupported version: ") + version);
    else if (encoding != nullptr && strcasecmp(encoding, "utf-8") != 0)
      r.stop(std::string("encoding \"") + encoding + "\" declared but no character-set reader");
  }

  static void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    self(data).doctype_ = true;
  }

  static void onSkippedEntity(void* data, const XML_Char* name, int) {
    self(data).stop(std::string("invalid character entity &") + name + ";");
  }

  static void onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    Reader& r = self(data);
    // Without a DOCTYPE expat itself rejects unknown entities; with one it would expand or
    // drop them inside attribute values, so the raw tag is checked here.
    if (r.doctype_) {
      auto at = size_t(XML_GetCurrentByteIndex(r.parser_));
      if (refersToUnknownEntity(r.body_.substr(at, size_t(XML_GetCurrentByteCount(r.parser_)))))
        return r.stop("invalid character entity in attribute value");
    }
    // Only the attributes written in the tag; expat would add defaults declared in a DTD.
    int count = XML_GetSpecifiedAttributeCount(r.parser_);
    r.scopes_.push_back({r.ns_.size(), r.bases_.size()});
    for (int i = 0; i < count; i += 2) {
      std::string_view attr = attributes[i];
      if (attr == "xmlns")
        r.ns_.bind("", attributes[i + 1]);
      else if (attr.starts_with("xmlns:"))
        r.ns_.bind(attr.substr(6), attributes[i + 1]);
      else if (attr == "xml:base")
        r.bases_.push_back(urls::makeAbsoluteURL(attributes[i + 1], r.bases_.empty() ? "" : r.bases_.back()));
    }
    auto [prefix, local] = splitName(name);
    std::string_view base = r.bases_.empty() ? std::string_view() : std::string_view(r.bases_.back());
    if (!r.handler_.start(Element(prefix, local, attributes, count, r.ns_, base))) r.stop("invalid field value");
  }

  static void onEnd(void* data, const XML_Char*) {
    Reader& r = self(data);
    if (!r.handler_.end()) return r.stop("invalid field value");
    r.ns_.truncate(r.scopes_.back().bindings);
    r.bases_.resize(r.scopes_.back().bases);
    r.scopes_.pop_back();
    if (r.scopes_.empty()) {
      r.rootEnded_ = true;
      XML_StopParser(r.parser_, XML_FALSE);
    }
  }

  static void onText(void* data, const XML_Char* text, int len) { self(data).handler_.text({text, size_t(len)}); }

  std::string_view body_;
  Handler& handler_;
  XML_Parser parser_;
  Namespaces ns_;
  struct Scope {
    size_t bindings, bases;  // the counts before the element's own
  };
  std::vector<Scope> scopes_;  // per open element
  std::vector<std::string> bases_;  // xml:base values in scope, resolved, innermost last
  bool strict_;
  bool doctype_ = false;
  bool rootEnded_ = false;
  std::string failure_;
};

}  // namespace

std::string_view Element::localPart(std::string_view name) { return splitName(name).second; }

common::Result<void> decode(std::string_view body, Handler& handler, Reading reading) {
  if (reading == Reading::Strict) return Reader(body, handler, reading).run();
  std::string repaired = repairXML(body);
  return Reader(repaired, handler, reading).run();
}

void Frames::characters(std::string_view data) {
  if (frames_.empty()) return;
  const Frame& f = frames_.back();
  if (f.kind == kText || f.kind == kDeepText)
    static_cast<std::string*>(f.field)->append(data);
  else if (f.kind == kInteger)
    scratch_.append(data);
}

bool Frames::end() {
  Frame f = frames_.back();
  frames_.pop_back();
  return f.kind != kInteger || attribute(scratch_, *static_cast<int64_t*>(f.field));
}

bool Frames::attribute(std::string_view value, int64_t& field) const {
  if (parseInteger(value, field)) return true;
  if (!lenient_) return false;
  field = 0;
  return true;
}

bool parseInteger(std::string_view text, int64_t& out) {
  if (text.empty()) {
    out = 0;
    return true;
  }
  std::string_view s = trimSpace(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = unsigned(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = negative ? int64_t(0 - v) : int64_t(v);
  return true;
}

}  // namespace feeds::xml
