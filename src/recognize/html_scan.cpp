#include "recognize/html_scan.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <charconv>

namespace recognize {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

void appendUTF8(std::string& out, unsigned long cp) {
  // NUL, surrogates and values beyond Unicode become the replacement character.
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Decodes the character reference at text[0] == '&' inside an attribute value; gives the
// number of bytes used, 0 when it is no reference (the '&' then stands for itself). A named
// reference without ';' followed by '=' or an alphanumeric is left alone, as in attributes.
size_t decodeReference(std::string_view text, std::string& out) {
  if (text.size() > 1 && text[1] == '#') {
    bool hex = text.size() > 2 && (text[2] == 'x' || text[2] == 'X');
    size_t start = hex ? 3 : 2;
    size_t end = start;
    while (end < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[end])) : std::isdigit(static_cast<unsigned char>(text[end]))))
      ++end;
    if (end == start) return 0;
    unsigned long cp = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + end, cp, hex ? 16 : 10);
    if (ec != std::errc()) cp = 0x110000;  // too long to be a character
    appendUTF8(out, cp);
    return end < text.size() && text[end] == ';' ? end + 1 : end;
  }
  size_t end = 1;
  while (end < text.size() && end < 40 && isAlnum(text[end])) ++end;
  if (end == 1) return 0;
  bool semicolon = end < text.size() && text[end] == ';';
  if (!semicolon && end < text.size() && text[end] == '=') return 0;
  // The named references of HTML 4 (libxml2's table); longer names of HTML5 stay as written.
  std::string name(text.substr(1, end - 1));
  const htmlEntityDesc* entity = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()));
  if (!entity) return 0;
  appendUTF8(out, entity->value);
  return semicolon ? end + 1 : end;
}

std::string decodeValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '&') {
      if (size_t used = decodeReference(raw.substr(i), out)) {
        i += used;
        continue;
      }
    } else if (raw[i] == '\0') {
      appendUTF8(out, 0xFFFD);
      ++i;
      continue;
    }
    out += raw[i++];
  }
  return out;
}

// Whether text, in any case, is the lower-case name.
bool sameName(std::string_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (lower(text[i]) != name[i]) return false;
  return true;
}

// Elements whose content is text up to their own end tag.
constexpr std::string_view kRawText[] = {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"};

// Where the end tag "</name" (any case, followed by space, '/' or '>') begins at or after
// `from`; the end of the page when there is none.
size_t findEndTag(std::string_view html, size_t from, std::string_view name) {
  for (size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    size_t after = at + 2 + name.size();
    if (after > html.size()) break;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = lower(html[at + 2 + k]) == name[k];
    if (same && (after == html.size() || isSpace(html[after]) || html[after] == '/' || html[after] == '>')) return at;
  }
  return html.size();
}

// Attributes kept of one tag; more are read and dropped, so that the test for a repeated
// name stays cheap on hostile pages.
constexpr size_t kMaxAttributes = 256;

class Scanner {
 public:
  explicit Scanner(std::string_view html) : html_(html) {}

  // Reads the tag whose name starts at pos_ (after "<" or "</"), giving its name as written;
  // fills tag (name and attributes) only when `names` has its name. False when the input
  // ends inside the tag.
  bool readTag(std::string_view& written, StartTag& tag, std::initializer_list<std::string_view> names) {
    size_t start = pos_;
    while (pos_ < html_.size() && !isSpace(html_[pos_]) && html_[pos_] != '/' && html_[pos_] != '>') ++pos_;
    written = html_.substr(start, pos_ - start);
    auto kept = std::ranges::find_if(names, [&](std::string_view name) { return sameName(written, name); });
    const bool keep = kept != names.end();
    if (keep) tag.name = *kept;
    for (;;) {
      while (pos_ < html_.size() && (isSpace(html_[pos_]) || html_[pos_] == '/')) ++pos_;
      if (pos_ >= html_.size()) return false;
      if (html_[pos_] == '>') {
        ++pos_;
        return true;
      }
      // Attribute name: a leading '=' belongs to it.
      size_t nameStart = pos_++;
      while (pos_ < html_.size() && !isSpace(html_[pos_]) && html_[pos_] != '/' && html_[pos_] != '>' &&
             html_[pos_] != '=')
        ++pos_;
      std::string_view rawName = html_.substr(nameStart, pos_ - nameStart);
      while (pos_ < html_.size() && isSpace(html_[pos_])) ++pos_;
      std::string_view raw;
      if (pos_ < html_.size() && html_[pos_] == '=') {
        ++pos_;
        while (pos_ < html_.size() && isSpace(html_[pos_])) ++pos_;
        if (pos_ >= html_.size()) return false;
        char quote = html_[pos_];
        if (quote == '"' || quote == '\'') {
          size_t close = html_.find(quote, pos_ + 1);
          if (close == std::string_view::npos) return false;
          raw = html_.substr(pos_ + 1, close - pos_ - 1);
          pos_ = close + 1;
        } else {
          size_t valueStart = pos_;
          while (pos_ < html_.size() && !isSpace(html_[pos_]) && html_[pos_] != '>') ++pos_;
          raw = html_.substr(valueStart, pos_ - valueStart);
        }
      }
      if (!keep || tag.attributes.size() >= kMaxAttributes) continue;
      std::string name(rawName.size(), '\0');
      std::ranges::transform(rawName, name.begin(), lower);
      if (!tag.has(name)) tag.attributes.emplace_back(std::move(name), decodeValue(raw));
    }
  }

  std::vector<StartTag> run(std::initializer_list<std::string_view> names) {
    std::vector<StartTag> found;
    while ((pos_ = html_.find('<', pos_)) != std::string_view::npos) {
      ++pos_;
      if (pos_ >= html_.size()) break;
      char next = html_[pos_];
      if (next == '!') {
        skipDeclaration();
      } else if (next == '?') {
        skipTo('>');
      } else if (next == '/') {
        ++pos_;
        if (pos_ < html_.size() && isAlpha(html_[pos_])) {
          // An end tag's attributes are read only to find its end.
          std::string_view name;
          StartTag ignored;
          if (!readTag(name, ignored, {})) break;
        } else {
          skipTo('>');
        }
      } else if (isAlpha(next)) {
        std::string_view name;
        StartTag tag;
        if (!readTag(name, tag, names)) break;
        if (sameName(name, "plaintext")) break;
        for (std::string_view raw : kRawText)
          if (sameName(name, raw)) pos_ = findEndTag(html_, pos_, raw);
        if (!tag.name.empty()) found.push_back(std::move(tag));
      }
    }
    return found;
  }

 private:
  void skipTo(char c) {
    size_t at = html_.find(c, pos_);
    pos_ = at == std::string_view::npos ? html_.size() : at + 1;
  }

  // After "<!": a comment up to "-->" ("<!-->" and "<!--->" end at once), else a doctype
  // or bogus comment up to '>'.
  void skipDeclaration() {
    if (html_.substr(pos_).starts_with("!--")) {
      size_t body = pos_ + 3;
      if (html_.substr(body).starts_with(">")) {
        pos_ = body + 1;
      } else if (html_.substr(body).starts_with("->")) {
        pos_ = body + 2;
      } else {
        size_t end = html_.find("-->", body);
        pos_ = end == std::string_view::npos ? html_.size() : end + 3;
      }
      return;
    }
    skipTo('>');
  }

  std::string_view html_;
  size_t pos_ = 0;
};

}  // namespace

std::string_view StartTag::attribute(std::string_view attributeName) const {
  for (const auto& [key, value] : attributes)
    if (key == attributeName) return value;
  return {};
}

bool StartTag::has(std::string_view attributeName) const {
  return std::ranges::any_of(attributes, [&](const auto& a) { return a.first == attributeName; });
}

std::vector<StartTag> scanStartTags(std::string_view html, std::initializer_list<std::string_view> names) {
  return Scanner(html).run(names);
}

}  // namespace recognize
