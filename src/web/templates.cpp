/*
 * Renders mustache pages and supplies the number functions their sections call. The functions live
 * in the page's data, so addTemplateFunctions has to be applied to the data before renderPage is
 * given it. Both read their operands through one strict parser and fall back to zero instead of
 * failing the page.
 */
#include "web/templates.h"

#include <charconv>
#include <sstream>

#include "stats/stats_loop.h"

namespace web {

namespace {

// A whole text that is a decimal integer of 64 bits.
std::optional<int64_t> integer(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character that does not fit, so "12x" would pass as 12 without
  // the comparison of end.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string comma(std::string_view value) {
  bool negative = value.starts_with('-');
  auto magnitude = integer(negative ? value.substr(1) : value);
  // "--5" loses one sign and still parses, as -5; the sign test turns it into "0".
  if (!magnitude || *magnitude < 0) return "0";
  std::string out(negative ? "-" : "");
  out += commaFormat(*magnitude);
  return out;
}

double pct(int64_t a, int64_t b) {
  if (b == 0) return 0;
  return double(a) * 100 / double(b);
}

void addTemplateFunctions(kainjow::mustache::data& data) {
  // Section texts are rendered (and escaped) first; the results are digits, signs, "," and ".".
  data.set("comma", kainjow::mustache::lambda2{[](const std::string& text, const kainjow::mustache::renderer& render) {
             return comma(render(text, true));
           }});
  data.set("pct", kainjow::mustache::lambda2{[](const std::string& text, const kainjow::mustache::renderer& render) {
             std::istringstream args(render(text, true));
             std::string a, b;
             args >> a >> b;
             char buf[32];
             // "1 4" gives "25". A missing or unreadable operand counts as 0, so "5" alone is
             // pct(5, 0), which is 0.
             auto end = std::to_chars(buf, buf + sizeof buf, pct(integer(a).value_or(0), integer(b).value_or(0))).ptr;
             return std::string(buf, end);
           }});
}

common::Result<std::string> renderPage(std::string_view name, const std::string& text,
                                       const kainjow::mustache::data& data) {
  kainjow::mustache::mustache page(text);
  if (!page.is_valid()) return common::fail("template: " + std::string(name) + ": " + page.error_message());
  return page.render(data);
}

}  // namespace web
