// Pictures fetched from the web for upload: bounded reads, header dimensions, and shrinking
// by a fixed sequence of factors until the JPEG fits the PDS's blob limit.
#include <algorithm>

#include "common/settings.h"
#include "common/text.h"
#include "publish/image.h"
#include "publish/image_codec.h"

namespace publish {

namespace {

constexpr std::size_t maxImageRead = 2097152;
constexpr std::size_t maxUploadBytes = 921600;
constexpr int minScaledSide = 100;
constexpr int scalingAttempts = 5;
constexpr int jpegQuality = 85;

// A picture ready for uploadBlob: within the upload limit, with the size it has.
struct PreparedImage {
  std::string data;
  std::string mimeType;
  int width = 1;
  int height = 1;
};

std::string mimeTypeFromURL(std::string_view url) {
  std::string lower = common::AsciiLower(url);
  if (lower.ends_with(".png")) return "image/png";
  if (lower.ends_with(".gif")) return "image/gif";
  if (lower.ends_with(".webp")) return "image/webp";
  return "image/jpeg";
}

void replaceFirst(std::string& text, std::string_view from, std::string_view to) {
  if (std::size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

// Scales by 0.9, then 0.8 times the last factor, and keeps the first JPEG within the limit.
bool shrinkToUploadLimit(PreparedImage& image) {
  std::optional<Picture> picture = decodePicture(image.data);
  if (!picture) return false;
  double factor = 0.9;
  for (int attempt = 0; attempt < scalingAttempts; ++attempt, factor *= 0.8) {
    PictureSize size{std::max(minScaledSide, static_cast<int>(image.width * factor)),
                     std::max(minScaledSide, static_cast<int>(image.height * factor))};
    std::optional<Picture> scaled = scalePicture(*picture, size);
    if (!scaled) return false;
    std::optional<std::string> encoded = encodeJpeg(*scaled, jpegQuality);
    if (!encoded) return false;
    if (encoded->size() <= maxUploadBytes) {
      image = PreparedImage{std::move(*encoded), "image/jpeg", size.width, size.height};
      return true;
    }
  }
  return false;
}

std::optional<PreparedImage> fetchImageForUpload(const common::http::Client& client, std::string_view imageURL) {
  common::http::Request request;
  request.url = upgradeImageURL(imageURL);
  request.maxBody = maxImageRead;
  // A site's icon may be the favicon service's picture of it.
  request.operatorEndpoint = isFaviconService(request.url);
  auto response = client.Do(request);
  if (!response || response->status != 200) return std::nullopt;

  PreparedImage image;
  image.mimeType = response->header("Content-Type");
  if (image.mimeType.empty()) image.mimeType = mimeTypeFromURL(request.url);
  if (!image.mimeType.starts_with("image/")) return std::nullopt;
  if (response->body.empty()) return std::nullopt;
  image.data = std::move(response->body);

  if (std::optional<PictureSize> size = pictureSize(image.data); size) {
    image.width = size->width;
    image.height = size->height;
  }
  if (image.data.size() > maxUploadBytes && !shrinkToUploadLimit(image)) return std::nullopt;
  return image;
}

}  // namespace

std::string upgradeImageURL(std::string_view imageURL) {
  std::string url(imageURL);
  if (url.find(common::Settings::Get().imageServerHost) == std::string::npos) return url;
  replaceFirst(url, "/standard/240/", "/standard/800/");
  replaceFirst(url, "/standard/480/", "/standard/800/");
  return url;
}

std::optional<ImageUploadResult> fetchAndUploadImageWithDimensions(const Publisher& publisher,
                                                                   const PDSSession& session,
                                                                   std::string_view imageURL) {
  std::optional<PreparedImage> image = fetchImageForUpload(publisher.httpClient, imageURL);
  if (!image) return std::nullopt;
  common::Result<BlobRef> blob = publisher.UploadBlob(session, image->data, image->mimeType);
  if (!blob) return std::nullopt;
  return ImageUploadResult{std::move(*blob), image->width, image->height};
}

}  // namespace publish
