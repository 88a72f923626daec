#pragma once

#include <string>
#include <string_view>

namespace feeds::xml {

// Rewrites a UTF-8 document that is not well-formed XML into one that is, keeping what a
// forgiving reader would take from it:
// - HTML named entities become their characters; a bare "&" or an unknown entity becomes
//   literal text; entities that the internal DTD subset declares are kept for the parser;
// - an end tag that closes an element further out closes the ones inside it first, and an
//   end tag of no open element is dropped; elements still open at the end are closed, except
//   that an item or entry still open there is dropped whole (the complete ones before it stay);
// - a "<" that starts no markup, and "]]>" in text, become text; characters XML forbids are
//   dropped, as are duplicate attributes and attributes without a value;
// - comments, processing instructions (the XML declaration too) and anything outside the
//   root element are dropped.
std::string repairXML(std::string_view utf8);

// Whether the document ends inside an item or entry, which repairXML drops. Publishers'
// mistakes leave records unclosed at the end only when the transfer was cut short, so the
// feed check takes such a body for one that did not arrive whole.
bool endsInsideRecord(std::string_view body);

}  // namespace feeds::xml
