// Making a decoded picture fit a use: its largest side, and the PDS's blob limit by a
// sequence of smaller JPEG encodings.
#include <algorithm>
#include <cmath>

#include "publish/image.h"
#include "images/image_codec.h"

namespace publish {

namespace {

// The PDS's limit for card thumbnails and avatars (the lexicons' maxSize).
constexpr std::size_t kMaxBlobBytes = 1000000;
constexpr int kJpegQuality = 85;
// Each further encoding is 0.8 times as wide and tall as the last.
constexpr double kShrinkFactor = 0.8;
constexpr int kEncodings = 8;

int largestSide(ImageUse use) { return use == ImageUse::Avatar ? 1000 : 2000; }

// The size within a side × side square, the aspect kept.
PictureSize fitInto(PictureSize size, int side) {
  const double scale = std::min(1.0, double(side) / double(std::max(size.width, size.height)));
  return {std::max(1, int(std::lround(size.width * scale))), std::max(1, int(std::lround(size.height * scale)))};
}

}  // namespace

std::optional<PreparedImage> prepareImage(std::string_view data, ImageUse use) {
  // An icon whose largest entry is a PNG keeps its transparency as that PNG.
  if (pictureMimeType(data) == "image/x-icon")
    if (std::optional<std::string_view> png = icoPng(data)) data = *png;
  std::optional<Picture> picture = decodePicture(data);
  if (!picture) return std::nullopt;
  const std::string_view type = pictureMimeType(data);
  PictureSize size = fitInto({picture->width, picture->height}, largestSide(use));
  if ((type == "image/jpeg" || type == "image/png") && data.size() <= kMaxBlobBytes && size.width == picture->width &&
      size.height == picture->height)
    return PreparedImage{std::string(data), std::string(type), picture->width, picture->height};
  for (int attempt = 0; attempt < kEncodings; ++attempt) {
    std::optional<Picture> scaled = scalePicture(*picture, size);
    if (!scaled) return std::nullopt;
    std::optional<std::string> encoded = encodeJpeg(*scaled, kJpegQuality);
    if (!encoded) return std::nullopt;
    if (encoded->size() <= kMaxBlobBytes) return PreparedImage{std::move(*encoded), "image/jpeg", size.width, size.height};
    size = {std::max(1, int(size.width * kShrinkFactor)), std::max(1, int(size.height * kShrinkFactor))};
  }
  return std::nullopt;
}

}  // namespace publish
