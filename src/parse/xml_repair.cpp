/*
 * Rewrites the input in one left-to-right pass, with a cursor i_ into the source and a growing
 * output out_. run() looks at the next byte and hands it to the markup, reference or character
 * branch, which must move the cursor forward or the loop would not end. The elements still open
 * sit on a stack with the output offset of each start tag, so end tags can be balanced and an
 * unfinished record cut off again. Entity names gathered from the DOCTYPE decide later which
 * references are kept for the parser.
 */
#include "parse/xml_repair.h"

#include <strings.h>

#include <unordered_set>
#include <vector>

#include "parse/html_entities.h"

namespace feeds::xml {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Each byte from 0x80 up counts as a name byte, so a multi-byte UTF-8 character in a name is taken
// whole without being decoded.
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Whether a code point may stand in an XML document.
bool isXMLChar(unsigned long c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Good for one document: run() moves the output out, and droppedRecord() has its answer only after
// run().
class Repair {
 public:
  explicit Repair(std::string_view in) : in_(in) { out_.reserve(in.size() + in.size() / 8); }

  std::string run() {
    while (i_ < in_.size() && !done_) {
      char c = in_[i_];
      if (c == '<')
        markup();
      else if (c == '&')
        reference(false);
      else
        character();
    }
    // The cut must come before the closing loop, which would otherwise complete the half record.
    // For "<rss><channel><item><title>ab" the output shrinks to "<rss><channel>", then gets
    // "</channel></rss>".
    if (!open_.empty()) dropCutRecord();
    while (!open_.empty()) closeTop();
    return std::move(out_);
  }

  bool droppedRecord() const { return droppedRecord_; }

 private:
  bool inRoot() const { return !open_.empty(); }
  bool startsWith(std::string_view s) const { return in_.substr(i_).starts_with(s); }

  // Skips to just past the end marker, or to the end of the input.
  std::string_view until(std::string_view marker, size_t from) {
    size_t end = in_.find(marker, from);
    std::string_view body = in_.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    i_ = end == std::string_view::npos ? in_.size() : end + marker.size();
    return body;
  }

  void markup() {
    if (startsWith("<!--")) {
      until("-->", i_ + 4);
    } else if (startsWith("<![CDATA[")) {
      std::string_view data = until("]]>", i_ + 9);
      // The end marker is written even if the input stopped before it, so a section cut short is
      // still closed.
      if (inRoot()) out_.append("<![CDATA[").append(data).append("]]>");
    } else if (startsWith("<?")) {
      until("?>", i_ + 2);
    } else if (in_.size() - i_ >= 9 && strncasecmp(in_.data() + i_, "<!DOCTYPE", 9) == 0) {
      doctype();
    } else if (startsWith("</")) {
      endTag();
    } else if (i_ + 1 < in_.size() && isNameStart(in_[i_ + 1])) {
      startTag();
    } else {
      if (inRoot()) out_.append("&lt;");
      ++i_;
    }
  }

  // Kept before the root only, with the names of the general entities its internal subset
  // declares.
  void doctype() {
    // A ">" inside quotes or the bracketed subset does not end the declaration. In <!DOCTYPE r
    // [<!ENTITY a "x>y">]> the first is quoted, the second stands at depth 1, and only the third,
    // after "]", ends it.
    size_t start = i_, depth = 0;
    char quote = 0;
    for (i_ += 9; i_ < in_.size(); ++i_) {
      char c = in_[i_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth > 0) --depth;
      } else if (c == '>' && depth == 0) {
        break;
      }
    }
    if (i_ >= in_.size()) {
      done_ = true;
      return;
    }
    ++i_;
    std::string_view text = in_.substr(start, i_ - start);
    if (seenRoot_ || seenDoctype_) return;
    seenDoctype_ = true;
    out_.append(text);
    for (size_t at = text.find("<!ENTITY"); at != std::string_view::npos; at = text.find("<!ENTITY", at + 1)) {
      size_t k = at + 8;
      while (k < text.size() && isSpace(text[k])) ++k;
      // A parameter entity is referred to with "%", not "&", so its name must not make an "&"
      // reference pass as declared.
      if (k < text.size() && text[k] == '%') continue;
      size_t nameStart = k;
      while (k < text.size() && isNameChar(text[k])) ++k;
      declared_.insert(std::string(text.substr(nameStart, k - nameStart)));
    }
  }

  std::string_view name() {
    size_t start = i_;
    while (i_ < in_.size() && isNameChar(in_[i_])) ++i_;
    return in_.substr(start, i_ - start);
  }

  // Pops both stacks together; open_[k] and starts_[k] must describe the same element.
  void closeTop() {
    out_.append("</").append(open_.back()).append(">");
    open_.pop_back();
    starts_.pop_back();
    if (open_.empty()) done_ = true;  // nothing after the root is read
  }

  // The input ended inside an item or entry: what was read of it goes, with everything
  // opened inside it. A half record would pass for the whole one, its missing fields empty
  // and its last text (a GUID, a link) cut short.
  void dropCutRecord() {
    // Outermost first, so an entry nested in an item takes the whole item with it. When a name has
    // no colon, rfind gives npos, and npos + 1 wraps to 0, which keeps the full name.
    for (size_t k = 0; k < open_.size(); ++k) {
      std::string_view local = open_[k].substr(open_[k].rfind(':') + 1);
      if (local != "item" && local != "entry") continue;
      droppedRecord_ = true;
      out_.resize(starts_[k]);
      open_.resize(k);
      starts_.resize(k);
      if (open_.empty()) done_ = true;
      return;
    }
  }

  void endTag() {
    i_ += 2;
    std::string_view n = name();
    size_t close = in_.find('>', i_);
    i_ = close == std::string_view::npos ? in_.size() : close + 1;
    // Searches from the innermost element outwards: with b and i open, "</b>" writes "</i></b>".
    // Without a match the tag is already consumed and nothing is written.
    for (size_t k = open_.size(); k-- > 0;)
      if (open_[k] == n) {
        while (open_.size() > k) closeTop();
        return;
      }
  }

  void skipSpace() {
    while (i_ < in_.size() && isSpace(in_[i_])) ++i_;
  }

  void startTag() {
    ++i_;
    std::string_view element = name();
    std::string& tag = tag_;
    tag.assign("<").append(element);
    seen_.clear();
    bool selfClosing = false;
    for (;;) {
      skipSpace();
      // The "<" is left unread for run(), so "<a <b>" yields "<a><b>".
      if (i_ >= in_.size() || in_[i_] == '<') break;  // a tag cut off: taken as closed here
      if (in_[i_] == '>') {
        ++i_;
        break;
      }
      if (startsWith("/>")) {
        i_ += 2;
        selfClosing = true;
        break;
      }
      if (!isNameStart(in_[i_])) {
        ++i_;
        continue;
      }
      std::string_view attr = name();
      skipSpace();
      if (i_ >= in_.size() || in_[i_] != '=') continue;  // no value: dropped
      ++i_;
      skipSpace();
      std::string_view value;
      if (i_ < in_.size() && (in_[i_] == '"' || in_[i_] == '\'')) {
        char quote = in_[i_++];
        size_t end = in_.find(quote, i_);
        // Without a closing quote the rest of the input is the value.
        if (end == std::string_view::npos) end = in_.size();
        value = in_.substr(i_, end - i_);
        i_ = end < in_.size() ? end + 1 : end;
      } else {
        size_t start = i_;
        while (i_ < in_.size() && !isSpace(in_[i_]) && in_[i_] != '>') ++i_;
        value = in_.substr(start, i_ - start);
      }
      // The first of several equal names wins. The test stands after the value was read, so the
      // cursor is already past the dropped one.
      if (!seen_.insert(attr).second) continue;
      tag.append(" ").append(attr).append("=\"");
      attributeValue(value, tag);
      tag.push_back('"');
    }
    if (seenRoot_ && open_.empty()) {  // a second root
      done_ = true;
      return;
    }
    seenRoot_ = true;
    // Taken before the tag is appended, so that cutting out_ back to it removes the start tag too.
    const size_t start = out_.size();
    out_.append(tag);
    if (selfClosing) {
      out_.append("/>");
      if (open_.empty()) done_ = true;
    } else {
      out_.push_back('>');
      open_.push_back(element);
      starts_.push_back(start);
    }
  }

  // Points in_, i_ and out_ at the value for a while so that reference() and plain() can be reused
  // on it, then restores them. The target must not be out_, which is moved away meanwhile. Quotes
  // are escaped because the result is always put in double quotes: 'a "b" & c' becomes "a
  // &quot;b&quot; &amp; c".
  void attributeValue(std::string_view value, std::string& to) {
    std::string_view saved = in_;
    size_t savedAt = i_;
    std::string savedOut = std::move(out_);
    in_ = value;
    i_ = 0;
    out_.clear();
    while (i_ < in_.size()) {
      char c = in_[i_];
      if (c == '&') {
        reference(true);
      } else if (c == '<') {
        out_.append("&lt;");
        ++i_;
      } else if (c == '"') {
        out_.append("&quot;");
        ++i_;
      } else {
        plain();
      }
    }
    to.append(out_);
    in_ = saved;
    i_ = savedAt;
    out_ = std::move(savedOut);
  }

  // Characters outside markup: text in the root, white space elsewhere dropped too.
  void character() {
    if (!inRoot()) {
      ++i_;
      return;
    }
    // This test sees each "]" because plain() stops before one. In "a]]]>" the runs are "a" and
    // "]", then "]]>" matches here.
    if (startsWith("]]>")) {
      out_.append("]]&gt;");
      i_ += 3;
      return;
    }
    plain();
  }

  // One character, or a run of ordinary ones, copied unless XML forbids it.
  void plain() {
    auto c = static_cast<unsigned char>(in_[i_]);
    if (c < 0x20) {
      if (c == '\t' || c == '\n' || c == '\r') out_.push_back(char(c));
      ++i_;
      return;
    }
    // U+FFFE and U+FFFF are not characters of XML.
    if (c == 0xEF && i_ + 2 < in_.size() && static_cast<unsigned char>(in_[i_ + 1]) == 0xBF &&
        (static_cast<unsigned char>(in_[i_ + 2]) & 0xFE) == 0xBE) {
      i_ += 3;
      return;
    }
    // The first byte is taken unconditionally, which guarantees progress even on a byte that ends
    // a run, such as a lone "]". The loop stops at bytes that a caller or the check above must
    // look at.
    size_t start = i_++;
    while (i_ < in_.size()) {
      auto d = static_cast<unsigned char>(in_[i_]);
      if (d < 0x20 || d == '<' || d == '&' || d == ']' || d == '"' || d == 0xEF) break;
      ++i_;
    }
    out_.append(in_.substr(start, i_ - start));
  }

  void reference(bool inAttribute) {
    if (!inAttribute && !inRoot()) {
      ++i_;
      return;
    }
    size_t at = i_ + 1;
    if (at < in_.size() && in_[at] == '#') {
      bool hex = at + 1 < in_.size() && (in_[at + 1] == 'x' || in_[at + 1] == 'X');
      size_t k = at + (hex ? 2 : 1), digitsStart = k;
      unsigned long code = 0;
      // Eight digits at most keep code within 32 bits. A longer number finds no ";" here and ends
      // up as literal text.
      for (; k < in_.size() && k - digitsStart < 8; ++k) {
        char c = in_[k];
        int d = c >= '0' && c <= '9' ? c - '0' : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
        if (d < 0) break;
        code = code * (hex ? 16 : 10) + unsigned(d);
      }
      if (k > digitsStart && k < in_.size() && in_[k] == ';') {
        // A reference to a forbidden character, such as "&#0;", is consumed without output;
        // "&#x41;" gives 4 * 16 + 1 = 65 and is copied as written.
        if (isXMLChar(code)) out_.append(in_.substr(i_, k + 1 - i_));
        i_ = k + 1;
        return;
      }
    } else {
      size_t k = at;
      while (k < in_.size() && isNameChar(in_[k])) ++k;
      if (k > at && k < in_.size() && in_[k] == ';') {
        std::string_view n = in_.substr(at, k - at);
        // Declared names are tried before the HTML table, so the document's own definition takes
        // precedence.
        if (n == "lt" || n == "gt" || n == "amp" || n == "apos" || n == "quot" || declared_.contains(std::string(n))) {
          out_.append(in_.substr(i_, k + 1 - i_));
          i_ = k + 1;
          return;
        }
        if (auto text = htmlEntity(n)) {
          for (char c : *text) {
            if (c == '<') out_.append("&lt;");
            else if (c == '>') out_.append("&gt;");
            else if (c == '&') out_.append("&amp;");
            else if (c == '"') out_.append("&quot;");
            else out_.push_back(c);
          }
          i_ = k + 1;
          return;
        }
      }
    }
    // Only the ampersand is replaced; what follows is read again as ordinary text, so "AT&T"
    // becomes "AT&amp;T".
    out_.append("&amp;");
    ++i_;
  }

  std::string_view in_;
  size_t i_ = 0;
  std::string out_;
  // Views into the input, which must outlive this object.
  std::vector<std::string_view> open_;
  std::vector<size_t> starts_;  // where each open element's start tag begins in out_
  std::unordered_set<std::string> declared_;
  std::string tag_;  // the start tag being rewritten
  std::unordered_set<std::string_view> seen_;  // its attribute names
  bool seenRoot_ = false, seenDoctype_ = false, done_ = false;
  bool droppedRecord_ = false;  // the input ended inside an item or entry
};

}  // namespace

std::string repairXML(std::string_view utf8) { return Repair(utf8).run(); }

bool endsInsideRecord(std::string_view body) {
  // A document whose root element closes cannot end inside one of its records; that is
  // nearly every document, and it is told from the last bytes without reading the rest.
  std::string_view tail = body.substr(0, body.find_last_not_of(" \t\r\n") + 1);
  // For a blank body npos + 1 is 0, which makes the tail empty.
  if (tail.empty() || !tail.contains('<')) return false;
  if (tail.ends_with("rss>") || tail.ends_with("feed>") || tail.ends_with("RDF>")) return false;
  // Runs the full repair and discards its text, so the answer agrees with what repairXML would
  // drop.
  Repair repair(body);
  repair.run();
  return repair.droppedRecord();
}

}  // namespace feeds::xml
