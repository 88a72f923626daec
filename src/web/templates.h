#pragma once

#include <kainjow/mustache.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace web {

// The template function "comma": the decimal digits of an integer grouped by three with ","
// ("1234567" → "1,234,567"); a negative number is "-" before the grouping of its absolute
// value; a value that is not an integer gives "0".
std::string comma(std::string_view value);

// The template function "pct": a × 100 ÷ b in floating point; 0 when b is 0.
double pct(int64_t a, int64_t b);

// Adds the page functions to a page's data: {{#comma}}{{Count}}{{/comma}} and
// {{#pct}}{{A}} {{B}}{{/pct}}, each applied to the text its section renders.
void addTemplateFunctions(kainjow::mustache::data& data);

// Parses the page text `text` (anew on every call) and renders it with `data`, every
// inserted value HTML-escaped. A text that does not parse gives "template: <name>: <why>";
// a failure while rendering is not reported, the page is what was rendered.
common::Result<std::string> renderPage(std::string_view name, const std::string& text,
                                       const kainjow::mustache::data& data);

}  // namespace web
