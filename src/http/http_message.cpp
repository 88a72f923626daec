/*
 * Implements lookup and editing on the multimaps that hold headers and query parameters. Reads on
 * both go through the same equal_range logic; the maps' comparators alone make header names ignore
 * case while parameter names stay exact. Entries with equal keys keep their insertion order, which
 * is what gives a value's index its meaning.
 */
#include "http/http_message.h"

#include <algorithm>
#include <iterator>

namespace common {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

template <class Map>
std::string nth(const Map& map, std::string_view key, std::size_t id) {
  auto [first, last] = map.equal_range(key);
  // An index past the last value gives "", the same as a stored empty value; has_header or
  // has_param tells a missing key from an empty one.
  if (std::size_t(std::distance(first, last)) <= id) return "";
  return std::next(first, std::ptrdiff_t(id))->second;
}

}  // namespace

// Lowering both sides makes "Content-Type" and "content-type" the same key for finding, counting
// and erasing alike.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

bool Request::has_header(std::string_view key) const { return headers.find(key) != headers.end(); }

std::string Request::get_header_value(std::string_view key, std::size_t id) const { return nth(headers, key, id); }

std::size_t Request::get_header_value_count(std::string_view key) const {
  auto [first, last] = headers.equal_range(key);
  return std::size_t(std::distance(first, last));
}

bool Request::has_param(std::string_view key) const { return params.find(key) != params.end(); }

std::string Request::get_param_value(std::string_view key, std::size_t id) const { return nth(params, key, id); }

bool Response::has_header(std::string_view key) const { return headers.find(key) != headers.end(); }

std::string Response::get_header_value(std::string_view key) const { return nth(headers, key, 0); }

void Response::set_header(std::string_view key, std::string_view value) { headers.emplace(key, value); }

// Erases every value under the name, in whatever case it was set. `key` and `value` must not point
// into those entries, as they are read again after the erase.
void Response::replace_header(std::string_view key, std::string_view value) {
  auto [first, last] = headers.equal_range(key);
  headers.erase(first, last);
  headers.emplace(key, value);
}

void Response::set_content(std::string content, std::string_view contentType) {
  body = std::move(content);
  replace_header("Content-Type", contentType);
}

void Response::set_redirect(std::string_view location, int code) {
  replace_header("Location", location);
  status = code;
}

}  // namespace common
