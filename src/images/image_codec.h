#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Picture decoding, scaling and JPEG encoding for the pictures the service uploads. The
// formats read are JPEG, PNG, GIF, WebP and ICO, told apart by their leading bytes.
namespace publish {

struct PictureSize {
  int width = 0;
  int height = 0;
};

// Decoded pixels: 8-bit RGBA rows without padding, colours premultiplied by alpha, so that
// scaling does not bleed the colour of transparent pixels and JPEG encoding, which drops
// alpha, shows the picture over black.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

// The MIME type of the format the leading bytes name; empty for none of those read.
std::string_view pictureMimeType(std::string_view data);
// The dimensions in the picture's header, without decoding the pixels.
std::optional<PictureSize> pictureSize(std::string_view data);
// The whole picture (the first frame of an animation); none for unknown, broken or cut data
// and for headers claiming more than 64 megapixels.
std::optional<Picture> decodePicture(std::string_view data);
// The picture resampled to the given size with the Catmull-Rom kernel.
std::optional<Picture> scalePicture(const Picture& picture, PictureSize size);
std::optional<std::string> encodeJpeg(const Picture& picture, int quality);

// One decoder per format; each takes data already recognised as its format.
std::optional<PictureSize> jpegSize(std::string_view data);
std::optional<Picture> decodeJpeg(std::string_view data);
std::optional<PictureSize> pngSize(std::string_view data);
std::optional<Picture> decodePng(std::string_view data);
std::optional<PictureSize> gifSize(std::string_view data);
std::optional<Picture> decodeGif(std::string_view data);
std::optional<PictureSize> webpSize(std::string_view data);
std::optional<Picture> decodeWebp(std::string_view data);
std::optional<PictureSize> icoSize(std::string_view data);
std::optional<Picture> decodeIco(std::string_view data);
// The ICO's largest entry when that entry is a PNG.
std::optional<std::string_view> icoPng(std::string_view data);

// Turns straight RGBA pixels into premultiplied ones in place.
void premultiplyAlpha(Picture& picture);

}  // namespace publish
