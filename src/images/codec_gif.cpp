// GIF through giflib, read from memory. The picture is the first frame drawn on the
// logical screen, transparent where the frame does not cover it.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "images/image_codec.h"

namespace publish {

namespace {

struct Source {
  std::string_view data;
  std::size_t offset = 0;
};

// The read callback giflib calls for its input. With 3 bytes left and 10 wanted it copies 3 and
// returns 3, and giflib treats the short count as a failed read. The offset never passes the end,
// so the subtraction cannot wrap.
int readFromMemory(GifFileType* file, GifByteType* out, int wanted) {
  auto* source = static_cast<Source*>(file->UserData);
  std::size_t n = std::min(std::size_t(wanted), source->data.size() - source->offset);
  std::memcpy(out, source->data.data() + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

struct CloseGif {
  void operator()(GifFileType* file) const { DGifCloseFile(file, nullptr); }
};
using GifPtr = std::unique_ptr<GifFileType, CloseGif>;

// giflib keeps the pointer to `source` for later reads, so the source must outlive the handle;
// callers declare it first.
GifPtr open(Source& source) { return GifPtr(DGifOpen(&source, readFromMemory, nullptr)); }

}  // namespace

std::optional<PictureSize> gifSize(std::string_view data) {
  Source source{data};
  GifPtr gif = open(source);
  if (!gif) return std::nullopt;
  // Opening has already read the logical screen descriptor, so no frame needs decoding.
  return PictureSize{gif->SWidth, gif->SHeight};
}

std::optional<Picture> decodeGif(std::string_view data) {
  Source source{data};
  GifPtr gif = open(source);
  if (!gif || DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount < 1) return std::nullopt;
  const SavedImage& frame = gif->SavedImages[0];
  // A frame's own palette takes precedence over the shared one.
  const ColorMapObject* colors = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (!colors) return std::nullopt;
  GraphicsControlBlock control{};
  // Without a graphics control block the transparent index becomes -1, which no pixel index
  // equals, so the result needs no check.
  DGifSavedExtensionToGCB(gif.get(), 0, &control);

  Picture picture{gif->SWidth, gif->SHeight, {}};
  // Uncovered pixels stay all zero. Drawn ones get alpha 255, so the result is already
  // premultiplied.
  picture.rgba.assign(std::size_t(picture.width) * std::size_t(picture.height) * 4, 0);
  const GifImageDesc& at = frame.ImageDesc;
  // Clips the frame to the screen: with Top 90, Height 20 and a screen 100 high, only rows 0 to 9
  // are drawn.
  for (int y = std::max(0, -at.Top); y < at.Height && at.Top + y < picture.height; ++y) {
    for (int x = std::max(0, -at.Left); x < at.Width && at.Left + x < picture.width; ++x) {
      int index = frame.RasterBits[std::size_t(y) * std::size_t(at.Width) + std::size_t(x)];
      if (index == control.TransparentColor || index >= colors->ColorCount) continue;
      const GifColorType& c = colors->Colors[index];
      unsigned char* pixel = &picture.rgba[(std::size_t(at.Top + y) * std::size_t(picture.width) + std::size_t(at.Left + x)) * 4];
      pixel[0] = c.Red;
      pixel[1] = c.Green;
      pixel[2] = c.Blue;
      pixel[3] = 255;
    }
  }
  return picture;
}

}  // namespace publish
