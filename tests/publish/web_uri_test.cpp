#include "publish/web_uri.h"

#include <gtest/gtest.h>

#include <utility>

#include "publish/post_langs.h"

namespace publish {
namespace {

TEST(WebURI, SpacesNonAsciiAndIdnHostsBecomeAscii) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://cdn.example.com/Folge 1 – Grüße.mp3", "https://cdn.example.com/Folge%201%20%E2%80%93%20Gr%C3%BC%C3%9Fe.mp3"},
      {"https://bücher.example/ü?q=a b&x=ü#teil ü", "https://xn--bcher-kva.example/%C3%BC?q=a%20b&x=%C3%BC#teil%20%C3%BC"},
      {"https://例え.テスト/パス", "https://xn--r8jz45g.xn--zckzah/%E3%83%91%E3%82%B9"},
      {"http://user:pw@Bücher.example:8080/a", "http://user:pw@xn--bcher-kva.example:8080/a"},
      {"https://example.com/a|b\"c<d>{e}^`\\", "https://example.com/a%7Cb%22c%3Cd%3E%7Be%7D%5E%60%5C"},
      {"https://example.com/100%25 and 100% done", "https://example.com/100%25%20and%20100%25%20done"},
      {"https://example.com/a#b#c", "https://example.com/a#b%23c"},
      {"https://[::1]:8443/x y", "https://[::1]:8443/x%20y"},
      {"https://example.com/tab\there", "https://example.com/tab%09here"},
      // Already valid links are left as they are, case and all.
      {"https://EXAMPLE.com:443/A?B=%C3%BC&c=d#E", "https://EXAMPLE.com:443/A?B=%C3%BC&c=d#E"},
      {"https://url.sorvane.test/Lc4KTF", "https://url.sorvane.test/Lc4KTF"},
      // A host IDNA will not take is still made ASCII.
      {"https://a\xE2\x80\x8D" "b.example/", "https://a%E2%80%8Db.example/"},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(WebURI(link), want) << link;
}

TEST(PostLanguages, FeedLanguagesAsBcp47Tags) {
  using Langs = std::vector<std::string>;
  const std::pair<const char*, Langs> cases[] = {
      {"en", {"en"}},
      {"EN", {"en"}},
      {"en-US", {"en-US"}},
      {"en_us", {"en-US"}},
      {"EN-us", {"en-US"}},
      {"zh-hant-tw", {"zh-Hant-TW"}},
      {"es-419", {"es-419"}},
      {"de-CH-1996", {"de-CH-1996"}},
      {"en, fr;de", {"en", "fr", "de"}},
      {"en fr de nl", {"en", "fr", "de"}},
      {"en en-US en", {"en", "en-US"}},
      {"english", {}},
      {"e", {}},
      {"en-", {}},
      {"en--US", {}},
      {"12", {}},
      {"x-klingon", {}},
      {"fr-FR-x", {}},
      {"", {}},
      {"bogus, nl-BE", {"nl-BE"}},
  };
  for (const auto& [language, want] : cases) EXPECT_EQ(PostLanguages(language), want) << language;
}

}  // namespace
}  // namespace publish
