#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time.h"

// The JSON text of the service's replies, byte for byte as the dashboard's clients have
// always received it: HTML-safe string escapes (<, >, & as \u003c, \u003e, \u0026; U+2028
// and U+2029 escaped), invalid UTF-8 bytes replaced by \ufffd, shortest round-trip numbers,
// map keys in sorted order and one newline after the value.
namespace common::json {

// s as a quoted, escaped JSON string.
std::string Quote(std::string_view s);

class Writer;

// A record type becomes writable (as a value, a list element or an optional) through a free
// function `void writeJson(Writer&, const Record&)`, declared beside the record so argument
// lookup finds it, which writes the record's fields in declaration order.
template <class T>
concept Record = requires(Writer& w, const T& v) { writeJson(w, v); };

// Builds one JSON value into a single string; commas between elements come by themselves.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Writer& value(T v) {
    separate();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
  }
  Writer& value(double v);  // NaN and infinities, which have no JSON form, are written as null
  Writer& value(std::nullptr_t);
  Writer& value(const Time& t);
  template <class J>
    requires std::same_as<J, nlohmann::json>
  Writer& value(const J& j) {
    writeTree(j);
    return *this;
  }
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : value(nullptr);
  }
  template <class T>
  Writer& value(const std::vector<T>& list) {
    beginArray();
    for (const auto& e : list) value(e);
    return endArray();
  }
  template <class V, class C>
  Writer& value(const std::map<std::string, V, C>& m) {
    beginObject();
    for (const auto& [k, v] : m) key(k).value(v);
    return endObject();
  }
  template <Record T>
  Writer& value(const T& v) {
    beginObject();
    writeJson(*this, v);
    return endObject();
  }

  // Already encoded JSON, inserted as one value.
  Writer& raw(std::string_view json);

  template <class T>
  Writer& field(std::string_view k, const T& v) {
    return key(k).value(v);
  }
  // Leaves the field out when it holds its zero value: empty text, 0, false, an empty list
  // or map, an empty optional. A time is never empty: the zero time is still written, and a
  // time that may be absent is an optional.
  template <class T>
  Writer& fieldOmitEmpty(std::string_view k, const T& v) {
    return isEmpty(v) ? *this : field(k, v);
  }

  // The finished text with its closing newline.
  std::string finish() && {
    out_ += '\n';
    return std::move(out_);
  }

 private:
  static bool isEmpty(std::string_view s) { return s.empty(); }
  static bool isEmpty(const char* s) { return *s == '\0'; }
  static bool isEmpty(const std::string& s) { return s.empty(); }
  static bool isEmpty(bool b) { return !b; }
  template <std::integral T>
  static bool isEmpty(T v) {
    return v == 0;
  }
  static bool isEmpty(double v) { return v == 0; }
  static bool isEmpty(const Time&) { return false; }
  template <class T>
  static bool isEmpty(const std::optional<T>& v) {
    return !v;
  }
  template <class T>
  static bool isEmpty(const std::vector<T>& v) {
    return v.empty();
  }
  template <class V, class C>
  static bool isEmpty(const std::map<std::string, V, C>& m) {
    return m.empty();
  }
  template <class J>
    requires std::same_as<J, nlohmann::json>
  static bool isEmpty(const J& j) {
    return j.is_null() || (j.is_structured() && j.empty());
  }

  void separate();
  void writeTree(const nlohmann::json& j);

  std::string out_;
  bool needComma_ = false;
};

}  // namespace common::json
