/*
 * Sorts feeds into categories by fixed words in their URL or title, and turns an RSS channel's
 * update hints into a least check gap in seconds. classifyFeed searches the whole lower-cased URL
 * first and its decoded path second, and the first match wins, so the order of the tests is the
 * precedence. classifyFeedByTitle can then refine a result that is still main.
 */
#include "parse/feed.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <array>

#include "common/text.h"
#include "urls/url.h"

namespace feeds {

namespace {


template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

// The percent-decoded path of a URL or URL reference; none when it does not parse.
std::optional<std::string> urlPath(std::string_view url) {
  UriUriA uri{};
  const char* first = url.empty() ? "" : url.data();  // uriparser takes a null start as an error
  const char* error = nullptr;
  if (uriParseSingleUriExA(&uri, first, first + url.size(), &error) != URI_SUCCESS) return std::nullopt;
  std::string path = (uri.hostText.first || uri.absolutePath) ? "/" : "";
  for (const UriPathSegmentA* segment = uri.pathHead; segment; segment = segment->next) {
    if (segment != uri.pathHead) path += '/';
    path.append(segment->text.first, segment->text.afterLast);
  }
  uriFreeUriMembersA(&uri);
  // Unescaping only ever shortens the text, so it can run in place; the returned end gives the new
  // length.
  const char* end = uriUnescapeInPlaceExA(path.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  path.resize(static_cast<size_t>(end - path.data()));
  return path;
}

std::string_view trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// A post's own comment feed: ".../2024/05/my-post/feed" or ".../a-long-post-title/feed".
bool isArticleFeedPath(std::string_view path) {
  constexpr std::string_view suffix = "/feed";
  if (!path.ends_with(suffix)) return false;
  std::string_view base = trimSlashes(path.substr(0, path.size() - suffix.size()));
  if (base.empty()) return false;
  if (base.find('/') != std::string_view::npos) return true;
  // A lone segment must look like a title slug: "how-to-bake-sourdough-bread" (27 characters)
  // passes, "tech-news" (9) does not.
  return base.find('-') != std::string_view::npos && base.size() > 20;
}

}  // namespace

std::string classifyFeed(std::string_view feedURL) {
  std::string whole = common::AsciiLower(feedURL);
  // Tested before the podcast words, so a podcast's comment feed counts as comments.
  if (whole.find("/comment") != std::string::npos) return CategoryComments;
  constexpr std::array<std::string_view, 6> podcastWords = {"/podcast",  "/podcasts", "/episode",
                                                            "/episodes", "/show/",    "/shows/"};
  if (containsAny(whole, podcastWords)) return CategoryPodcast;

  auto parsed = urlPath(feedURL);
  if (!parsed) return CategoryMain;
  std::string_view path = *parsed;
  // Without this, ".../my-post/feed/" would miss the "/feed" suffix test.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string lowered = common::AsciiLower(path);
  if (lowered.find("/author/") != std::string::npos) return CategoryAuthor;
  constexpr std::array<std::string_view, 6> listingWords = {"/category/",   "/tag/",   "/tags/",
                                                            "/categories/", "/topic/", "/topics/"};
  if (containsAny(lowered, listingWords)) return CategoryCategory;
  if (isArticleFeedPath(lowered)) return CategoryArticle;
  return CategoryMain;
}

std::string classifyFeedByTitle(std::string_view title, std::string_view category) {
  if (category != CategoryMain) return std::string(category);
  std::string t = common::AsciiLower(title);
  if (t.starts_with("comments on:") || t.starts_with("comments for:")) return CategoryComments;
  return std::string(category);
}

}  // namespace feeds

namespace feeds {

int channelMinCheckSeconds(int64_t ttlMinutes, std::string_view updatePeriod, int64_t updateFrequency) {
  // Bounded before multiplying: no hint is followed past a year.
  constexpr int64_t kYear = 365 * 86400;
  // A negative ttl counts as 0, and the cap of 525600 minutes keeps the product within a year.
  int64_t ttl = std::clamp<int64_t>(ttlMinutes, 0, kYear / 60) * 60;
  int64_t period = 0;
  const std::string p = common::AsciiLower(common::TrimSpace(updatePeriod));
  if (p == "hourly") period = 3600;
  else if (p == "daily") period = 86400;
  else if (p == "weekly") period = 7 * 86400;
  else if (p == "monthly") period = 30 * 86400;
  else if (p == "yearly") period = kYear;
  else if (p.empty() && updateFrequency > 0) period = 86400;  // the period defaults to daily
  // A frequency below 1 counts as 1. "daily" with 4 gives 86400 / 4 = 21600 seconds, which beats a
  // ttl of 60 minutes (3600). An unknown period word leaves 0, so the ttl alone decides.
  if (period > 0) period /= std::max<int64_t>(updateFrequency, 1);
  return int(std::max(ttl, period));
}

}  // namespace feeds
