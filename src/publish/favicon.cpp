// Finding a site's icon: the scored choice of an icon URL for FetchFavicon, and the first
// icon that is a picture for FetchFaviconBytes; both fall back to the favicon service.
#include <uriparser/Uri.h>

#include <deque>

#include "common/settings.h"
#include "common/text.h"
#include "publish/favicon_finder.h"
#include "publish/image.h"
#include "urls/url_parts.h"

namespace publish {

namespace {

// The search minds case, so callers pass text already in lower case.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (text.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// Width 0 means unknown and does not count as small; 31 is too small, 32 is not.
bool tooSmall(const Icon& icon) { return icon.width >= 1 && icon.width <= 31; }

bool isOpenGraphImage(std::string_view lowerURL) { return containsAny(lowerURL, {"og-image", "og_image"}); }

// Wide banners and share pictures are often declared among the icons.
bool passedOver(const Icon& icon, std::string_view lowerURL) {
  if (tooSmall(icon)) return true;
  if (isOpenGraphImage(lowerURL) || containsAny(lowerURL, {"opengraph", "twitter"})) return true;
  // The shape is judged only when both sides are known: 120x60 gives 2.0 and 60x120 gives 0.5, and
  // both are passed over.
  if (icon.width > 0 && icon.height > 0) {
    double ratio = double(icon.width) / double(icon.height);
    if (ratio > 1.5 || ratio < 0.67) return true;
  }
  return false;
}

// Adds up hints from the address, type and width. A PNG named favicon.png and 64 wide gets 100 +
// 50 + 30 = 180; a favicon.ico of unknown width gets 100 + 40 = 140, as width 0 adds nothing.
int score(const Icon& icon, std::string_view lowerURL) {
  int total = containsAny(lowerURL, {"favicon", "icon", "apple-touch"}) ? 100 : 0;
  if (icon.mimeType == "image/png") {
    total += 50;
  } else if (icon.mimeType == "image/x-icon" || lowerURL.ends_with(".ico")) {
    total += 40;
  } else if (icon.mimeType == "image/jpeg") {
    total += 10;
  }
  if (icon.width >= 64 && icon.width <= 512) {
    total += 30;
  } else if (icon.width > 0) {
    total += 10;
  }
  return total;
}

// The host of the URL as written, port included; none when the text is not a URL.
std::optional<std::string> hostOf(std::string_view url) {
  UriUriA uri{};
  const char* error = nullptr;
  // An empty view may hold a null pointer, so the parser gets an empty literal instead.
  const char* first = url.empty() ? "" : url.data();
  if (uriParseSingleUriExA(&uri, first, first + url.size(), &error) != URI_SUCCESS) return std::nullopt;
  std::string host;
  // Text that parses but has no authority, such as "mailto:x", leaves the host empty rather than
  // none.
  if (uri.hostText.first) {
    const char* begin = uri.hostText.first;
    const char* end = uri.hostText.afterLast;
    if (uri.hostData.ip6 || uri.hostData.ipFuture.first) {  // brackets lie outside hostText
      --begin;
      ++end;
    }
    // Moving only the end takes in the colon as well: "[::1]:8080" comes out whole.
    if (uri.portText.first) end = uri.portText.afterLast;
    host.assign(begin, end);
  }
  uriFreeUriMembersA(&uri);
  return host;
}

// The icon made fit for an avatar; none when it is no picture.
std::optional<IconBytes> asAvatar(IconBytes icon) {
  std::optional<PreparedImage> prepared = prepareImage(icon.data, ImageUse::Avatar);
  if (!prepared) return std::nullopt;
  return IconBytes{std::move(prepared->data), std::move(prepared->mimeType), std::move(icon.url)};
}

std::optional<IconBytes> avatarIcon(const polite::PoliteClient& client, std::string_view iconURL) {
  auto fetched = fetchIconBytes(client, iconURL);
  if (!fetched) return std::nullopt;
  return asAvatar(std::move(*fetched));
}

std::string faviconServiceURL(std::string_view host) {
  std::string url = common::Settings::Get().faviconServiceUrl;
  // 6 is the length of "{host}". Only the first placeholder is filled; a setting without one is
  // used as it stands.
  if (std::size_t at = url.find("{host}"); at != std::string::npos) url.replace(at, 6, host);
  return url;
}

}  // namespace

bool isFaviconService(std::string_view url) {
  const std::string service = urls::parseUrl(faviconServiceURL("example.com")).origin();
  return !service.empty() && urls::parseUrl(url).origin() == service;
}

// Only a strictly higher score replaces the best, so the earlier of two equal icons wins, and one
// that scores 0 is never chosen in this pass.
std::string chooseFaviconURL(const std::vector<Icon>& icons) {
  const Icon* best = nullptr;
  int bestScore = 0;
  for (const Icon& icon : icons) {
    std::string lowerURL = common::AsciiLower(icon.url);
    if (passedOver(icon, lowerURL)) continue;
    if (int s = score(icon, lowerURL); s > bestScore) {
      best = &icon;
      bestScore = s;
    }
  }
  if (best) return best->url;
  // With no scored winner, the first icon that is not an Open Graph image will do, even if it is
  // small or oblong.
  for (const Icon& icon : icons) {
    if (!isOpenGraphImage(common::AsciiLower(icon.url))) return icon.url;
  }
  return {};
}

std::string FetchFavicon(const Publisher& publisher, polite::HostGate& hosts, std::string_view siteURL) {
  if (siteURL.empty()) return {};
  std::string url(siteURL);
  if (url.find("://") == std::string::npos) url = "https://" + url;
  std::optional<std::string> host = hostOf(url);
  if (!host) return {};
  if (auto icons = findIcons(polite::PoliteClient{publisher.httpClient, hosts}, url, UnknownSizes::Keep)) {
    if (std::string chosen = chooseFaviconURL(*icons); !chosen.empty()) return chosen;
  }
  return faviconServiceURL(*host);
}

common::Result<IconBytes> FetchFaviconBytes(polite::HostGate& hosts, std::string_view siteURL) {
  std::string url(siteURL);
  if (!url.starts_with("http")) url = "https://" + url;
  std::optional<std::string> host = hostOf(url);
  if (!host) return common::fail("parse \"" + url + "\": invalid URL");

  const common::http::Client plain(common::http::ClientOptions{.timeout = std::chrono::seconds(10)});
  const polite::PoliteClient client{plain, hosts};
  if (auto icons = findIcons(client, url, UnknownSizes::LeaveOut); icons && !icons->empty()) {
    // PNG and JPEG icons come first, the last listed of them first of all.
    std::deque<const Icon*> candidates;
    for (const Icon& icon : *icons) {
      if (tooSmall(icon)) continue;
      if (icon.mimeType == "image/png" || icon.mimeType == "image/jpeg") {
        candidates.push_front(&icon);
      } else {
        candidates.push_back(&icon);
      }
    }
    if (candidates.empty()) {
      for (const Icon& icon : *icons) candidates.push_back(&icon);
    }
    for (const Icon* icon : candidates)
      if (auto usable = avatarIcon(client, icon->url)) return *usable;
  }
  auto service = fetchIconBytes(client, faviconServiceURL(*host));
  if (!service) return service;
  if (auto usable = asAvatar(std::move(*service))) return *usable;
  return common::fail("favicon service: not a picture");
}

common::Result<IconBytes> fetchIconBytes(const polite::PoliteClient& client, std::string_view iconURL) {
  common::http::Request request;
  request.url = std::string(iconURL);
  request.maxBody = kMaxImageRead;
  request.operatorEndpoint = isFaviconService(iconURL);
  auto response = client.Do(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return common::failStatus(response->status, "HTTP " + std::to_string(response->status));
  IconBytes icon{std::move(response->body), response->header("Content-Type"), std::string(iconURL)};
  if (icon.mimeType.empty()) icon.mimeType = iconURL.ends_with(".ico") ? "image/x-icon" : "image/png";
  return icon;
}

}  // namespace publish
