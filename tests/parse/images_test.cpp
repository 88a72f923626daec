/*
 * Pins how image URLs are collected, at two levels. A table of HTML fragments checks
 * extractImgTags alone, which keeps document order, repeats and relative URLs. The ItemImages
 * tests then fill an RSSItem by hand, with no XML involved, and check extractItemImages, which
 * merges the item's media fields with the img tags of Description and Content and drops repeats
 * and relative URLs.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "parse/parser.h"

namespace feeds {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// One fragment and the sources expected from it, in document order; an empty list means that
// nothing is found.
struct ImgCase {
  std::string html;
  std::vector<std::string> want;
};

// Found by GoogleTest through the namespace of ImgCase, so a failure shows the fragment itself.
void PrintTo(const ImgCase& c, std::ostream* os) { *os << c.html; }

class ImgTags : public testing::TestWithParam<ImgCase> {};

TEST_P(ImgTags, FindsTheSourceOfEachTag) { EXPECT_EQ(extractImgTags(GetParam().html), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Html, ImgTags,
    testing::Values(
        ImgCase{"", {}}, ImgCase{"<p>no images</p>", {}},
        ImgCase{R"(<p><img src="https://a.example/1.jpg"> and <img alt='x' src='/2.png'/></p>)",
                {"https://a.example/1.jpg", "/2.png"}},
        // The greedy run before src: the later of src and data-src is read.
        ImgCase{R"(<img src="https://a.example/lazy.gif" data-src="https://a.example/real.jpg">)",
                {"https://a.example/real.jpg"}},
        ImgCase{R"(<img data-src="https://a.example/real.jpg" src="https://a.example/lazy.jpg">)",
                {"https://a.example/lazy.jpg"}},
        // Quotes of either kind, not necessarily matching; white space around "=" and inside.
        ImgCase{"<img src = \"https://a.example/q.jpg'>", {"https://a.example/q.jpg"}},
        ImgCase{"<img\nclass=\"wide\"\nsrc=\"  https://a.example/t.jpg \">", {"https://a.example/t.jpg"}},
        // Case-sensitive: IMG and SRC are not matched.
        ImgCase{R"(<IMG SRC="https://a.example/u.jpg">)", {}},
        // A tag without a src attribute, or "<img" at once followed by "src", yields nothing.
        ImgCase{R"(<img alt="none">)", {}}, ImgCase{R"(<imgsrc="https://a.example/v.jpg">)", {}},
        // data: URLs and tracking images are dropped; duplicates stay.
        ImgCase{R"(<img src="data:image/png;base64,AAAA"><img src="https://t.example/pixel.gif">)"
                R"(<img src="https://t.example/1x1.png"><img src="https://t.example/spacer.gif">)"
                R"(<img src="https://t.example/blank.gif"><img src="https://a.example/k.jpg">)"
                R"(<img src="https://a.example/k.jpg">)",
                {"https://a.example/k.jpg", "https://a.example/k.jpg"}}));

TEST(ItemImages, SourcesInOrderWithoutDuplicatesOrRelativeURLs) {
  RSSItem item;
  // Either sign is enough for an image: the medium "image" with no type, or an image/ type with no
  // medium. The video has neither, and the last entry has no URL to take.
  item.MediaContent = {
      {"https://m.example/video.mp4", "video/mp4", "video", 0, 0},
      {"https://m.example/by-medium.jpg", "", "image", 0, 0},
      {"https://m.example/by-type.png", "image/png", "", 0, 0},
      {"https://m.example/upper.png", "Image/png", "Image", 0, 0},  // neither exact: not an image
      {"", "image/png", "image", 0, 0},
  };
  // The URL is trimmed before it is stored, which lets the copy in Description below count as a
  // repeat.
  item.MediaThumbnail = {{" https://m.example/thumb.jpg ", 0, 0}, {"", 0, 0}};
  item.ITunesImage = "https://m.example/itunes.jpg";
  item.Enclosure = RSSEnclosure{"https://m.example/enclosure.jpg", "image/jpeg", 10};
  // Adds nothing to the result: the first source repeats the thumbnail and the second has no
  // scheme.
  item.Description = R"(<img src="https://m.example/thumb.jpg"><img src="//cdn.example/rel.jpg">)";
  // Only body.jpg passes. The upper-case HTTPS source is dropped like the relative one, so the
  // scheme is compared case-sensitively.
  item.Content = R"(<img src="https://m.example/body.jpg"><img src="/local.jpg"><img src="HTTPS://m.example/caps.jpg">)";
  EXPECT_THAT(extractItemImages(item),
              ElementsAre("https://m.example/by-medium.jpg", "https://m.example/by-type.png",
                          "https://m.example/thumb.jpg", "https://m.example/itunes.jpg",
                          "https://m.example/enclosure.jpg", "https://m.example/body.jpg"));
}

TEST(ItemImages, SameImageInDescriptionAndContentOnce) {
  RSSItem item;
  item.Description = R"(<p><img src="https://a.example/photo.jpg"></p>)";
  item.Content = R"(<figure><img class="full" src="https://a.example/photo.jpg"></figure>)";
  EXPECT_THAT(extractItemImages(item), ElementsAre("https://a.example/photo.jpg"));
}

TEST(ItemImages, DroppedCandidates) {
  RSSItem item;
  item.Description = R"(<img src="data:image/gif;base64,R0lGOD"><img src="https://a.example/1x1.gif">)"
                     R"(<img src="//cdn.example/a.jpg">)";
  // An enclosure counts as an image by its type; audio/mpeg does not qualify.
  item.Enclosure = RSSEnclosure{"https://a.example/episode.mp3", "audio/mpeg", 1};
  // White space alone trims to nothing and must not give an empty entry.
  item.ITunesImage = "   ";
  EXPECT_THAT(extractItemImages(item), IsEmpty());
}

}  // namespace
}  // namespace feeds
