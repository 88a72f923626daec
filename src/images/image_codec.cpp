/*
 * Recognises a picture's format by its leading bytes and passes the data to that format's codec.
 * Decoding first reads the size from the header and refuses empty or oversized pictures before any
 * pixel buffer is allocated. Scaling then works on the premultiplied pixels that the decoders
 * deliver.
 */
#include "images/image_codec.h"

#include <stb_image_resize.h>

#include <cstddef>

namespace publish {

namespace {

// A header may claim any size up to 65535 on each side; decoding allocates 4 bytes a pixel.
// 64 megapixels is more than any picture within the 20 MiB read holds in practice.
constexpr long long maxDecodedPixels = 64LL << 20;

enum class Format { Unknown, Jpeg, Png, Gif, Webp, Ico };

Format sniff(std::string_view data) {
  if (data.starts_with("\xFF\xD8")) return Format::Jpeg;
  if (data.starts_with("\x89PNG\r\n\x1A\n")) return Format::Png;
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return Format::Gif;
  // Bytes 4 to 7 hold the RIFF length, which varies, so they are skipped. The size test must come
  // first because substr throws when its start lies past the end.
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") return Format::Webp;
  // The explicit length keeps the zero bytes; a plain literal would end at the first one and match
  // any data.
  if (data.size() >= 6 && data.starts_with(std::string_view("\0\0\1\0", 4))) return Format::Ico;
  return Format::Unknown;
}

}  // namespace

std::string_view pictureMimeType(std::string_view data) {
  switch (sniff(data)) {
    case Format::Jpeg: return "image/jpeg";
    case Format::Png: return "image/png";
    case Format::Gif: return "image/gif";
    case Format::Webp: return "image/webp";
    case Format::Ico: return "image/x-icon";
    case Format::Unknown: break;
  }
  return {};
}

std::optional<PictureSize> pictureSize(std::string_view data) {
  switch (sniff(data)) {
    case Format::Jpeg: return jpegSize(data);
    case Format::Png: return pngSize(data);
    case Format::Gif: return gifSize(data);
    case Format::Webp: return webpSize(data);
    case Format::Ico: return icoSize(data);
    case Format::Unknown: break;
  }
  return std::nullopt;
}

std::optional<Picture> decodePicture(std::string_view data) {
  std::optional<PictureSize> size = pictureSize(data);
  if (!size || size->width <= 0 || size->height <= 0) return std::nullopt;
  // Widened before multiplying, since 65535 x 65535 overflows an int. 8192 x 8192 is exactly the
  // limit and passes; one more column is refused.
  if (static_cast<long long>(size->width) * size->height > maxDecodedPixels) return std::nullopt;
  switch (sniff(data)) {
    case Format::Jpeg: return decodeJpeg(data);
    case Format::Png: return decodePng(data);
    case Format::Gif: return decodeGif(data);
    case Format::Webp: return decodeWebp(data);
    case Format::Ico: return decodeIco(data);
    case Format::Unknown: break;
  }
  return std::nullopt;
}

std::optional<Picture> scalePicture(const Picture& picture, PictureSize size) {
  Picture out{size.width, size.height, {}};
  out.rgba.resize(std::size_t(size.width) * std::size_t(size.height) * 4);
  const int alphaChannel = 3;
  // A stride of 0 means rows without padding. The premultiplied flag stops the resizer from
  // weighting colours by alpha a second time, and the linear colour space filters the stored
  // values without gamma conversion.
  int ok = stbir_resize_uint8_generic(picture.rgba.data(), picture.width, picture.height, 0, out.rgba.data(),
                                      out.width, out.height, 0, 4, alphaChannel, STBIR_FLAG_ALPHA_PREMULTIPLIED,
                                      STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

// Must run once per picture, as a second pass would darken translucent pixels again. Adding 127
// rounds to nearest: colour 201 at alpha 128 gives (25728 + 127) / 255 = 101, where plain division
// gives 100.
void premultiplyAlpha(Picture& picture) {
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    unsigned alpha = picture.rgba[i + 3];
    if (alpha == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      picture.rgba[i + c] = static_cast<unsigned char>((picture.rgba[i + c] * alpha + 127) / 255);
    }
  }
}

}  // namespace publish
