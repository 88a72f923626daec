/*
 * Pins the exact bytes that Quote and Writer produce, from single strings, numbers and times up to
 * nested records and trees. Values go in through chained calls, and finish, called on a moved
 * writer, hands over the text with a newline at its end, so each case builds its own Writer.
 * Record types take part through a writeJson overload that lists their fields.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace common::json {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;  // without the surrounding quotes
};

TEST(JsonQuote, EscapesLikeTheClientsExpect) {
  const QuoteCase cases[] = {
      {"plain text", "plain text"},
      {"a\"b\\c/d", "a\\\"b\\\\c/d"},
      {"<a href=x>&amp;</a>", "\\u003ca href=x\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("a\0b\x01\x1f\x7f", 6), "a\\u0000b\\u0001\\u001f\x7f"},
      {"é € 😀 \uFFFD", "é € 😀 \uFFFD"},                          // valid UTF-8 stays raw
      {"x\u2028y\u2029z\u2027", "x\\u2028y\\u2029z\u2027"},      // only the two separators
      {"\xff", "\\ufffd"},                                         // never a lead byte
      {"a\x80z", "a\\ufffdz"},                                     // lone continuation
      {"a\xE2\x82", "a\\ufffd\\ufffd"},                            // cut off at the end
      {"\xE2\x82z", "\\ufffd\\ufffdz"},                            // cut off by ASCII
      {"\xF0\x9F\x98!", "\\ufffd\\ufffd\\ufffd!"},                 // 4-byte form cut off
      {"\xC0\xAF\xC1\xBF", "\\ufffd\\ufffd\\ufffd\\ufffd"},        // overlong 2-byte
      {"\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},                   // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", "\\ufffd\\ufffd\\ufffd\\ufffd"},        // overlong 4-byte
      {"\xED\xA0\x80\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},  // surrogates
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},        // above U+10FFFF
      {"\xF5\x80", "\\ufffd\\ufffd"},
      {"\xED\x9F\xBF\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xF4\x8F\xBF\xBF"},  // U+D7FF, U+10FFFF
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(Quote(c.in), "\"" + c.out + "\"") << c.in;
  }
}

TEST(JsonWriter, NumbersAreShortestAndStyledByMagnitude) {
  // Magnitudes from 1e-6 up to but not including 1e21 are written without an exponent, as the rows
  // on both sides of each bound show. Exponents carry a sign but no padding zeros.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself is already
  // ...992. NaN and infinity have no JSON form and become null.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e-6, "0.000001"},
      {0.000123, "0.000123"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},  // shortest digits, zero-filled
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-7, "1e-7"},
      {1.23e-7, "1.23e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [in, out] : cases) {
    Writer w;
    w.value(in);
    EXPECT_EQ(std::move(w).finish(), out + "\n") << out;
  }

  // The integer limits must come out digit for digit; a detour through double would round both.
  Writer w;
  w.beginArray()
      .value(42)
      .value(std::numeric_limits<int64_t>::min())
      .value(std::numeric_limits<uint64_t>::max())
      .value(true)
      .value(false)
      .value(nullptr)
      .endArray();
  EXPECT_EQ(std::move(w).finish(), "[42,-9223372036854775808,18446744073709551615,true,false,null]\n");
}

TEST(JsonWriter, TimesAreRFC3339WithFractionOnlyWhenPresent) {
  // The last two arguments are microseconds and the offset from UTC in seconds: 500000 and 3600
  // give .5 and +01:00, and -(5 * 3600 + 1800) = -19800 gives -05:30. Trailing zeros of the
  // fraction are dropped, and a zero offset is written as Z.
  const std::pair<Time, std::string> cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time::FromCivil(2024, 3, 5, 7, 8, 9, 0, 0), "2024-03-05T07:08:09Z"},
      {Time::FromCivil(2024, 3, 5, 7, 8, 9, 500000, 3600), "2024-03-05T07:08:09.5+01:00"},
      {Time::FromCivil(2024, 3, 5, 7, 8, 9, 123456, -(5 * 3600 + 1800)), "2024-03-05T07:08:09.123456-05:30"},
  };
  for (const auto& [in, out] : cases) {
    Writer w;
    w.value(in);
    EXPECT_EQ(std::move(w).finish(), "\"" + out + "\"\n");
  }
}

struct Link {
  std::string url;
  std::string title;
};
// Writes fields only; the braces around them come from the writer when it is given the record as a
// value.
void writeJson(Writer& w, const Link& l) { w.field("url", l.url).fieldOmitEmpty("title", l.title); }

struct Entry {
  int64_t id = 0;
  std::string name;
  bool active = false;
  double score = 0;
  std::vector<std::string> tags;
  std::optional<Link> link;
  std::vector<Link> related;
  std::optional<Time> seen;
  Time created;
};
// The order of these calls is the order in the output. Plain field keeps empty values, so an empty
// related is [] and an unset seen is null, while fieldOmitEmpty leaves the key out.
void writeJson(Writer& w, const Entry& e) {
  w.field("id", e.id)
      .fieldOmitEmpty("name", e.name)
      .fieldOmitEmpty("active", e.active)
      .fieldOmitEmpty("score", e.score)
      .fieldOmitEmpty("tags", e.tags)
      .fieldOmitEmpty("link", e.link)
      .field("related", e.related)
      .field("seen", e.seen)
      .fieldOmitEmpty("created", e.created);
}

TEST(JsonWriter, RecordsKeepFieldOrderAndOmitZeroValues) {
  // The zero created time still appears in the expected text although it goes through
  // fieldOmitEmpty: a zero Time does not count as empty.
  Entry empty;
  Entry full{7, "a&b", true, 0.5, {"x", "<y>"}, Link{"u", ""}, {Link{"r1", "t"}, Link{"r2", ""}},
             Time::FromCivil(2020, 1, 2, 3, 4, 5, 0, 0), Time::FromCivil(2021, 1, 1, 0, 0, 0, 250000, 0)};

  Writer w;
  // raw puts its text in unchanged, yet the writer still sets the commas around it.
  w.beginArray().value(empty).value(full).raw(R"({"pre":[1]})").value(std::vector<std::string>{}).endArray();
  EXPECT_EQ(std::move(w).finish(),
            R"([{"id":0,"related":[],"seen":null,"created":"0001-01-01T00:00:00Z"},)"
            R"({"id":7,"name":"a\u0026b","active":true,"score":0.5,"tags":["x","\u003cy\u003e"],"link":{"url":"u"},)"
            R"("related":[{"url":"r1","title":"t"},{"url":"r2"}],"seen":"2020-01-02T03:04:05Z",)"
            R"("created":"2021-01-01T00:00:00.25Z"},{"pre":[1]},[]])"
            "\n");
}

TEST(JsonWriter, MapShapedObjectsComeOutInByteOrder) {
  // A braced list whose elements are all pairs starting with a string becomes an object, so alpha
  // is an object and list an array.
  nlohmann::json tree = {
      {"zeta", 1},
      {"\xC3\xA9", ""},  // é sorts after every ASCII key
      {"alpha", {{"b", true}, {"a", nullptr}}},
      {"<k>", "x&y\u2028"},
      {"list", {1, -2, 2.5, "s", nlohmann::json::array(), nlohmann::json::object()}},
      {"big", std::numeric_limits<uint64_t>::max()},
  };
  Writer w;
  w.beginObject().field("tree", tree).field("counts", std::map<std::string, int>{{"b", 2}, {"a", 1}}).endObject();
  EXPECT_EQ(std::move(w).finish(),
            R"({"tree":{"\u003ck\u003e":"x\u0026y\u2028","alpha":{"a":null,"b":true},"big":18446744073709551615,)"
            R"("list":[1,-2,2.5,"s",[],{}],"zeta":1,"é":""},"counts":{"a":1,"b":2}})"
            "\n");
}

}  // namespace
}  // namespace common::json
