#include "parse/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace feeds {
namespace {

TEST(DeclaredCharset, ByteOrderMarkThenHTTPThenDeclaration) {
  const std::string declared = R"(<?xml version="1.0" encoding="ISO-8859-1"?><rss/>)";
  const struct {
    std::string body, contentType, want;
  } cases[] = {
      {declared, "", "ISO-8859-1"},
      {declared, "text/xml; charset=windows-1251", "windows-1251"},
      {declared, "text/xml; charset=\"koi8-r\"; q=1", "koi8-r"},
      {declared, "text/xml", "ISO-8859-1"},
      {"\xEF\xBB\xBF" + declared, "text/xml; charset=windows-1251", "UTF-8"},
      {"\xFF\xFE<\0?\0", "text/xml; charset=windows-1251", "UTF-16LE"},
      {"<?xml version='1.0' encoding='euc-kr' ?><rss/>", "", "euc-kr"},
      {"<rss/>", "application/rss+xml", ""},
      {"<rss>encoding=\"x\"</rss>", "", ""},  // not in a declaration
  };
  for (const auto& c : cases) EXPECT_EQ(declaredCharset(c.body, c.contentType), c.want) << c.body << " | " << c.contentType;
}

TEST(ToUTF8, ConvertsAndNeverFails) {
  // Latin-1 labels read as windows-1252, so its quotes survive.
  EXPECT_EQ(toUTF8("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>caf\xE9 \x93q\x94", ""),
            "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>caf\u00e9 \u201cq\u201d");
  EXPECT_EQ(toUTF8("\xC7\xE0", "text/xml; charset=windows-1251"), "\u0417\u0430");
  // An unknown label is UTF-8; bad bytes, also those of a known set, become U+FFFD.
  EXPECT_EQ(toUTF8("ok \xE9", "text/xml; charset=no-such-set"), "ok \ufffd");
  EXPECT_EQ(toUTF8("\x81", "text/xml; charset=windows-1252"), "\ufffd");
  EXPECT_EQ(toUTF8("\xEF\xBB\xBFx", ""), "x");
  EXPECT_EQ(toUTF8(std::string("\xFF\xFEx\0", 4), ""), "x");
}

TEST(ValidUTF8, ReplacesEachBadByte) {
  EXPECT_EQ(validUTF8("caf\xC3\xA9"), "caf\u00e9");
  EXPECT_EQ(validUTF8("a\xC3(b"), "a\ufffd(b");
  EXPECT_EQ(validUTF8("\xED\xA0\x80"), "\ufffd\ufffd\ufffd");  // a surrogate
  EXPECT_EQ(validUTF8("\xF0\x9F\x98\x80!"), "\U0001F600!");
  EXPECT_EQ(validUTF8("\xC0\xAF"), "\ufffd\ufffd");  // overlong
}

}  // namespace
}  // namespace feeds
