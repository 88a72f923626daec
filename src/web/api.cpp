/*
 * Reads the parameters of the JSON endpoints from a request and turns them into typed values:
 * text, integers, a page, a feed filter. Bad input is never an error here; it falls back to an
 * empty text, a missing value or a default, so handlers must check for what they require.
 */
#include "web/api.h"

#include <algorithm>
#include <charconv>

#include "common/text.h"
#include "http/request_target.h"

namespace web {

std::string queryParam(const common::Request& req, const std::string& name) {
  return req.get_param_value(name);  // the first value
}

std::string formParam(const common::Request& req, std::string_view name) {
  if (req.method != "POST") return {};
  const std::string type = req.get_header_value("Content-Type");
  // Only the part before ";" counts, so a charset parameter after the type is accepted.
  if (!common::EqualsIgnoreCase(common::TrimBlanks(std::string_view(type).substr(0, type.find(';'))),
                                "application/x-www-form-urlencoded"))
    return {};
  std::string_view rest = req.body;
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    // Drops the pair and its "&"; the minimum covers the last pair, which has none.
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    const std::size_t equals = pair.find('=');
    // Names are decoded before comparing. The first match wins even when empty: "a=&a=1" gives "".
    if (percentDecode(pair.substr(0, equals), true) != name) continue;
    return equals == std::string_view::npos ? "" : percentDecode(pair.substr(equals + 1), true);
  }
  return {};
}

std::optional<int64_t> scanInteger(std::string_view text) {
  size_t at = text.find_first_not_of(" \t\r\v\f");
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at);
  bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  size_t digits = text.find_first_not_of("0123456789");
  // from_chars accepts "-" but no "+", so only the minus is put back: "+20abc" is read as "20". A
  // sign without digits fails below.
  std::string number(negative ? "-" : "");
  number += text.substr(0, digits);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return n;
}

Page pageOf(const common::Request& req, PageLimits limits) {
  Page page{limits.defaultLimit, 0};
  if (auto limit = scanInteger(queryParam(req, "limit"))) page.limit = std::min(*limit, limits.cap);
  if (auto offset = scanInteger(queryParam(req, "offset"))) page.offset = *offset;
  return page;
}

std::string optionalTimeText(const common::Time& t) { return t.IsZero() ? "" : common::FormatRFC3339(t.InLocal()); }

namespace {

// The pieces of a text split at ","; none for the empty text.
std::vector<std::string> commaPieces(const std::string& text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  size_t start = 0;
  // Empty pieces are kept: "a,,b" gives "a", "" and "b".
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    pieces.push_back(text.substr(start, comma - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

feeds::FeedFilter feedFilterFromRequest(const common::Request& req) {
  feeds::FeedFilter filter;
  filter.statuses = commaPieces(queryParam(req, "feedStatuses"));
  for (auto& piece : commaPieces(queryParam(req, "feedTypes"))) {
    // "empty" is no feed type but a switch: "rss,empty" gives the type "rss" and sets
    // withoutItems.
    if (piece == "empty") {
      filter.withoutItems = true;
    } else {
      filter.types.push_back(std::move(piece));
    }
  }
  filter.mode = queryParam(req, "feedMode");
  return filter;
}

}  // namespace web
