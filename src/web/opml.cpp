/*
 * Writes and reads feed lists in OPML. A list is written in pieces, Head first, then a Line for
 * each outline, then Tail. Reading hands the whole document to expat, whose callbacks share one
 * ParseState: they collect outlines or record a refusal and stop the parser, and Parse turns that
 * state into a result or an error.
 */
#include "web/opml.h"

#include <expat.h>

#include <memory>

namespace web::opml {

namespace {

// Attribute text: markup characters and the white space an attribute would fold, as references.
std::string attribute(std::string_view text) {
  // Works byte by byte. The bytes of multi-byte UTF-8 characters are 0x80 or more and are copied
  // unchanged; without the unsigned cast below, a signed char would make them negative and drop
  // them.
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // Other control characters cannot stand in XML 1.0 at all.
        if (static_cast<unsigned char>(ch) >= 0x20) out += ch;
    }
  }
  return out;
}

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

struct ParseState {
  XML_Parser parser = nullptr;
  std::vector<Outline> outlines;
  int depth = 0;
  bool rootSeen = false;
  std::string refusal;
};

// Expat may still make a callback after being stopped, so only the first reason is kept.
void stop(ParseState& s, std::string why) {
  if (s.refusal.empty()) s.refusal = std::move(why);
  XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& s = *static_cast<ParseState*>(data);
  const std::string_view element(name);
  // Depth is 0 only at the root, which must be opml.
  if (s.depth++ == 0) {
    s.rootSeen = element == "opml";
    if (!s.rootSeen) return stop(s, "not an OPML document");
  }
  if (element != "outline") return;
  Outline o;
  std::string text;
  for (int i = 0; attrs[i]; i += 2) {
    const std::string_view key(attrs[i]);
    if (key == "xmlUrl") o.xmlUrl = attrs[i + 1];
    else if (key == "htmlUrl") o.htmlUrl = attrs[i + 1];
    else if (key == "title") o.title = attrs[i + 1];
    else if (key == "text") text = attrs[i + 1];
  }
  if (o.title.empty()) o.title = std::move(text);
  // An outline without xmlUrl, such as a folder, is left out, but those nested in it are still
  // visited, so the result is flat.
  if (!o.xmlUrl.empty()) s.outlines.push_back(std::move(o));
}

void XMLCALL onEnd(void* data, const XML_Char*) { --static_cast<ParseState*>(data)->depth; }

// A document type may declare entities (the way to a billion laughs); an OPML list needs none.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(*static_cast<ParseState*>(data), "a document type declaration is not accepted");
}

}  // namespace

std::string Head(std::string_view title) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n<head><title>" + attribute(title) +
         "</title></head>\n<body>\n";
}

std::string Tail() { return "</body>\n</opml>\n"; }

std::string Line(const Outline& o) {
  // Without a title the feed's address stands in.
  const std::string title = attribute(o.title.empty() ? o.xmlUrl : o.title);
  std::string line = "<outline type=\"rss\" text=\"" + title + "\" title=\"" + title + "\" xmlUrl=\"" +
                     attribute(o.xmlUrl) + "\"";
  if (!o.htmlUrl.empty()) line += " htmlUrl=\"" + attribute(o.htmlUrl) + "\"";
  return line + "/>\n";
}

common::Result<std::vector<Outline>> Parse(std::string_view document) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return common::fail("opml: out of memory");
  ParseState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  // No external entity or DTD is ever read.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks this as the last piece, so a truncated document is an error.
  const XML_Status status = XML_Parse(parser.get(), document.data(), int(document.size()), XML_TRUE);
  // Checked before the status, because a stopped parser also reports an error, which would hide
  // the reason.
  if (!state.refusal.empty()) return common::fail("opml: " + state.refusal);
  if (status != XML_STATUS_OK)
    return common::fail(std::string("opml: ") + XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                        std::to_string(XML_GetCurrentLineNumber(parser.get())));
  if (!state.rootSeen) return common::fail("opml: not an OPML document");
  return std::move(state.outlines);
}

}  // namespace web::opml
