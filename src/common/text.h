#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Byte-level text helpers for values that end up in the database or in JSON, where a
// broken UTF-8 sequence or a NUL character makes the write fail.
namespace common {

// The longest prefix of s of at most maxBytes bytes that does not end inside a UTF-8 character.
std::string_view CutUTF8(std::string_view s, std::size_t maxBytes);

// s without its NUL characters, which PostgreSQL cannot store in text.
std::string StripNUL(std::string_view s);

// Length of the well-formed UTF-8 sequence at s[i] (a byte >= 0x80), or 0 when it is not one:
// overlong forms, surrogates, values above U+10FFFF and cut-off sequences all count as invalid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);
// s with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD,
// for outside text (request headers) that PostgreSQL would otherwise refuse.
std::string ToValidUTF8(std::string_view s);
// Appends the UTF-8 form of a Unicode scalar value.
void AppendUTF8(std::string& out, char32_t r);

// s without leading and trailing spaces and tabs (the blanks of HTTP fields and robots.txt lines).
std::string_view TrimBlanks(std::string_view s);
// s without leading and trailing ASCII white space: space, tab, LF, VT, FF and CR.
std::string_view TrimSpace(std::string_view s);

// ASCII lower case, for protocol words (header names, schemes, MIME types) matched that way.
std::string AsciiLower(std::string_view s);

// The value of a hexadecimal digit of either case; -1 for any other character.
int HexDigit(char c);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The system's text for an errno value in the service's lower-case style ("no such file or directory").
std::string OsErrorText(int errnum);

// s escaped for a query string value: letters, digits and "-._~" stay, a space becomes
// "+", every other byte becomes %XX.
std::string QueryEscape(std::string_view s);

// s as it may stand in a log line, which is always one line: CR, LF and tab become \r, \n
// and \t, the other C0 controls and DEL \xNN, and a backslash \\, so outside text (links,
// titles, peers' and the database's messages) can neither end a line nor pass for an escape.
std::string EscapeControls(std::string_view s);

}  // namespace common
