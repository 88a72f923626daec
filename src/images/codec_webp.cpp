// WebP (lossy and lossless, still pictures) through libwebp.
#include <webp/decode.h>

#include "images/image_codec.h"

namespace publish {

std::optional<PictureSize> webpSize(std::string_view data) {
  PictureSize size;
  // Parses only the header; zero means it is not valid WebP.
  if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &size.width, &size.height)) {
    return std::nullopt;
  }
  return size;
}

std::optional<Picture> decodeWebp(std::string_view data) {
  std::optional<PictureSize> size = webpSize(data);
  if (!size) return std::nullopt;
  Picture picture{size->width, size->height, {}};
  picture.rgba.resize(std::size_t(size->width) * std::size_t(size->height) * 4);
  // Bytes per row without padding, as Picture requires: a width of 10 gives 40.
  const int stride = size->width * 4;
  if (!WebPDecodeRGBAInto(reinterpret_cast<const uint8_t*>(data.data()), data.size(), picture.rgba.data(),
                          picture.rgba.size(), stride)) {
    return std::nullopt;
  }
  // libwebp's RGBA output has straight alpha, while Picture promises premultiplied colours, so
  // this must follow a successful decode.
  premultiplyAlpha(picture);
  return picture;
}

}  // namespace publish
