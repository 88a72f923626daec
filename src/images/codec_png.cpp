// PNG through libpng's simplified API, which converts every colour type and bit depth to
// 8-bit RGBA and reports errors by return value.
#include <png.h>

#include "images/image_codec.h"

namespace publish {

namespace {

bool beginRead(png_image& image, std::string_view data) {
  image.version = PNG_IMAGE_VERSION;
  return png_image_begin_read_from_memory(&image, data.data(), data.size()) != 0;
}

}  // namespace

std::optional<PictureSize> pngSize(std::string_view data) {
  png_image image{};
  if (!beginRead(image, data)) return std::nullopt;
  PictureSize size{static_cast<int>(image.width), static_cast<int>(image.height)};
  png_image_free(&image);
  return size;
}

std::optional<Picture> decodePng(std::string_view data) {
  png_image image{};
  if (!beginRead(image, data)) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture picture{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  premultiplyAlpha(picture);
  return picture;
}

}  // namespace publish
