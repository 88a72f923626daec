#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"

// The dashboard's search language: an optional two-letter prefix ("d:", "f:", ...) picks what
// a term is matched against, and a term that ends like a domain name is split into a host
// part and a TLD. Matches are case-insensitive substring LIKE comparisons whose pattern is
// always a bound parameter.
namespace feeds {

// SearchQuery::Type values.
inline constexpr char SearchAll[] = "all";                   // no prefix
inline constexpr char SearchAllExplicit[] = "all_explicit";  // "a:": everything, the term never split
inline constexpr char SearchDomain[] = "domain";             // "d:": domain hosts and feed source hosts
inline constexpr char SearchURL[] = "url";                   // "f:": feed URLs
inline constexpr char SearchTitle[] = "title";               // "t:": feed titles
inline constexpr char SearchDescription[] = "description";   // "s:": feed descriptions
inline constexpr char SearchItem[] = "item";                 // "i:": item titles

struct SearchQuery {
  std::string Type;
  std::string Pattern;  // in the case the user typed
};

// The type its prefix names and the trimmed rest; without a known prefix the type is "all"
// and the pattern is the whole trimmed query.
SearchQuery parseSearchPrefix(std::string_view query);

struct SearchTerm {
  std::string Host;  // the text before the TLD, or the whole trimmed text
  std::string TLD;   // lower case; empty when the text does not end in a TLD-like label
};

// Splits "example.co.uk" into "example.co" and "uk": the label after the last "." counts as
// a TLD when it is 2 to 24 letters a-z in any case.
SearchTerm parseSearchTerm(std::string_view text);

// A search text as the statistics and domain listings apply it.
struct SearchFilter {
  std::string Type;     // never "all_explicit", which becomes "all"
  std::string Pattern;  // the term, without the detected TLD
  std::string TLD;      // the detected TLD, only for "domain" and "all"
};

SearchFilter interpretSearch(std::string_view search);

// The LIKE pattern for a term: "%" + the lower-cased term + "%". The term's own "%" and "_"
// stay wildcards; the pattern is compared with lower(column).
std::string likePattern(std::string_view term);

// The words of the text joined with " & ", for to_tsquery('english', ...): every word must
// occur. Blank text gives "".
std::string ToSearchQuery(std::string_view text);

// Statement text with its $n arguments.
struct Statement {
  std::string SQL;
  std::vector<storage::Param> Args;
};

}  // namespace feeds
