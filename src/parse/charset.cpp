#include "parse/charset.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>

#include "common/text.h"

namespace feeds {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The value of a parameter in a header or declaration text ("charset=x", encoding="x"),
// quotes removed; empty when absent.
std::string parameter(std::string_view text, std::string_view name, std::string_view separators) {
  std::string folded = common::AsciiLower(text);
  for (size_t at = folded.find(name); at != std::string::npos; at = folded.find(name, at + 1)) {
    if (at > 0 && std::string_view(" \t;?").find(folded[at - 1]) == std::string_view::npos) continue;
    size_t i = at + name.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      char quote = text[i];
      size_t end = text.find(quote, i + 1);
      return end == std::string_view::npos ? std::string() : std::string(text.substr(i + 1, end - i - 1));
    }
    size_t end = text.find_first_of(separators, i);
    return std::string(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
  }
  return {};
}

// The text of the XML declaration at the start of a body, without "<?xml" and "?>".
std::string_view xmlDeclaration(std::string_view body) {
  while (!body.empty() && (body[0] == ' ' || body[0] == '\t' || body[0] == '\r' || body[0] == '\n'))
    body.remove_prefix(1);
  if (!body.starts_with("<?xml")) return {};
  size_t end = body.find("?>");
  return end == std::string_view::npos ? std::string_view() : body.substr(5, end - 5);
}

size_t sequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char c1 = b(i + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;  // overlong, surrogate
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char c1 = b(i + 1);
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

bool isUTF8Label(std::string_view label) {
  std::string l = common::AsciiLower(label);
  return l.empty() || l == "utf-8" || l == "utf8";
}

// The character set iconv is given for a label. Labels of Latin-1 and ASCII are read as
// windows-1252, as browsers read them: publishers who declare them mostly write its quotes
// and dashes in 0x80..0x9F, which Latin-1 leaves as control characters.
std::string iconvName(const std::string& label) {
  std::string l = common::AsciiLower(label);
  for (std::string_view latin : {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "iso_8859-1"})
    if (l == latin) return "WINDOWS-1252";
  return label;
}

// Conversion with iconv; false when the character set is unknown to it.
bool convert(std::string_view body, const std::string& charset, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", iconvName(charset).c_str());
  if (cd == iconv_t(-1)) return false;
  out.clear();
  out.reserve(body.size() + body.size() / 4);
  char buffer[16384];
  char* in = const_cast<char*>(body.data());
  size_t left = body.size();
  while (left > 0) {
    char* to = buffer;
    size_t room = sizeof buffer;
    size_t done = iconv(cd, &in, &left, &to, &room);
    out.append(buffer, size_t(to - buffer));
    if (done != size_t(-1)) continue;
    if (errno == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement character for its first byte.
    out.append(kReplacement);
    ++in;
    --left;
  }
  iconv_close(cd);
  return true;
}

}  // namespace

std::string declaredCharset(std::string_view body, std::string_view contentType) {
  if (body.starts_with("\xEF\xBB\xBF")) return "UTF-8";
  if (body.starts_with("\xFF\xFE")) return "UTF-16LE";
  if (body.starts_with("\xFE\xFF")) return "UTF-16BE";
  if (std::string http = parameter(contentType, "charset", " \t;"); !http.empty()) return http;
  return parameter(xmlDeclaration(body), "encoding", " \t?");
}

std::string toUTF8(std::string_view body, std::string_view contentType) {
  std::string charset = declaredCharset(body, contentType);
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (isUTF8Label(charset)) return validUTF8(body);
  std::string out;
  if (!convert(body, charset, out)) return validUTF8(body);
  if (std::string_view(out).starts_with("\xEF\xBB\xBF")) out.erase(0, 3);  // a UTF-16 byte order mark, converted
  return out;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, run = 0;  // the valid bytes from run to i are not copied yet
  while (i < s.size()) {
    size_t n = sequenceLength(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run)).append(kReplacement);
    run = ++i;
  }
  return out.append(s.substr(run));
}

}  // namespace feeds
