/*
 * Gathers an item's image URLs, first from its media fields, iTunes image and enclosure, then from
 * the img tags in its description and content. Every candidate passes through one lambda that
 * trims it, requires an http or https URL and drops repeats, so the order of the sources is the
 * order of the result.
 */
#include <string>
#include <string_view>
#include <unordered_set>

#include <re2/re2.h>

#include "parse/parser.h"
#include "parse/trim.h"

namespace feeds {

namespace {

// The greedy run before "src" makes the last src= of a tag the one captured (so data-src
// wins over an earlier src); the two quotes need not match.
const RE2& imgTagPattern() {
  static const RE2 pattern(R"(<img[^>]+src\s*=\s*["']([^"']+)["'])");
  return pattern;
}

bool isTrackingImage(std::string_view url) {
  if (url.starts_with("data:")) return true;
  for (std::string_view mark : {"pixel", "spacer", "1x1", "blank.gif"})
    if (url.find(mark) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::vector<std::string> extractImgTags(std::string_view html) {
  std::vector<std::string> urls;
  re2::StringPiece input(html.data(), html.size());
  re2::StringPiece src;
  // Each match moves input past itself, which ends the loop. src is only a view into html, so the
  // URL is copied when kept.
  while (RE2::FindAndConsume(&input, imgTagPattern(), &src)) {
    std::string_view url = trimSpace(std::string_view(src.data(), src.size()));
    if (!isTrackingImage(url)) urls.emplace_back(url);
  }
  return urls;
}

std::vector<std::string> extractItemImages(const RSSItem& item) {
  std::vector<std::string> images;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view candidate) {
    std::string_view url = trimSpace(candidate);
    if (url.empty() || !(url.starts_with("http://") || url.starts_with("https://"))) return;
    // The set answers whether a URL is new, while the vector keeps first-seen order.
    if (seen.emplace(url).second) images.emplace_back(url);
  };
  for (const MediaContent& m : item.MediaContent)
    if (!m.URL.empty() && (m.Medium == "image" || m.Type.starts_with("image/"))) add(m.URL);
  for (const MediaThumbnail& t : item.MediaThumbnail) add(t.URL);
  add(item.ITunesImage);
  if (item.Enclosure && item.Enclosure->Type.starts_with("image/")) add(item.Enclosure->URL);
  for (const std::string& url : extractImgTags(item.Description)) add(url);
  for (const std::string& url : extractImgTags(item.Content)) add(url);
  return images;
}

}  // namespace feeds
