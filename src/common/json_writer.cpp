#include "common/json_writer.h"
#include "common/text.h"

#include <array>
#include <cmath>

namespace common::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are; the rest below 0x80 need an escape.
constexpr std::array<bool, 128> kSafe = [] {
  std::array<bool, 128> safe{};
  for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) safe[static_cast<unsigned char>(c)] = false;
  return safe;
}();

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      flush(i);
      out += '\\';
      switch (b) {
        case '"': case '\\': out += static_cast<char>(b); break;
        case '\n': out += 'n'; break;
        case '\r': out += 'r'; break;
        case '\t': out += 't'; break;
        case '\b': out += 'b'; break;
        case '\f': out += 'f'; break;
        default:
          out += "u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t len = common::Utf8SequenceLength(s, i);
    if (len == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript, so they are escaped for pages that
    // evaluate the reply as script.
    if (b == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      flush(i);
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += len;
  }
  flush(s.size());
  out += '"';
}

// The shortest text that reads back as v: plain decimal for 1e-6 <= |v| < 1e21, else
// exponent form with a two-digit exponent's leading zero dropped when negative (1e-7, 1e+21).
void appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string_view sci(buf, end - buf);
  double mag = std::fabs(v);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    size_t n = sci.size();
    if (sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  // Place the shortest digits of "[-]d.ddde±x" around the decimal point; the fixed form of
  // to_chars would print the exact binary value of large numbers instead.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  char digits[24];
  size_t count = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digits[count++] = c;
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, count);
  } else if (static_cast<size_t>(point) >= count) {
    out.append(digits, count);
    out.append(static_cast<size_t>(point) - count, '0');
  } else {
    out.append(digits, point);
    out += '.';
    out.append(digits + point, count - point);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

void Writer::separate() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  appendQuoted(out_, k);
  out_ += ':';
  needComma_ = false;  // the value follows without a comma
  return *this;
}

Writer& Writer::value(std::string_view s) {
  separate();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(double v) {
  separate();
  appendDouble(out_, v);
  return *this;
}

Writer& Writer::value(std::nullptr_t) {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const Time& t) {
  separate();
  out_ += '"';
  out_ += FormatRFC3339Nano(t);  // digits, signs, ':', 'T', 'Z' and '.' need no escapes
  out_ += '"';
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

void Writer::writeTree(const nlohmann::json& j) {
  using Type = nlohmann::json::value_t;
  switch (j.type()) {
    case Type::object:
      beginObject();
      for (const auto& [k, v] : j.items()) key(k).writeTree(v);
      endObject();
      break;
    case Type::array:
      beginArray();
      for (const auto& v : j) writeTree(v);
      endArray();
      break;
    case Type::string: value(j.get_ref<const std::string&>()); break;
    case Type::boolean: value(j.get<bool>()); break;
    case Type::number_integer: value(j.get<int64_t>()); break;
    case Type::number_unsigned: value(j.get<uint64_t>()); break;
    case Type::number_float: value(j.get<double>()); break;
    default: value(nullptr);  // null, and the binary and discarded kinds that parsing never yields here
  }
}

}  // namespace common::json
