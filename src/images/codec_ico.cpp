// ICO through its directory: the largest entry is the picture, a PNG as it is or a BMP
// without its file header (read by stb_image once a header is put in front of it).
#include <stb_image.h>

#include <cstdint>
#include <memory>

#include "images/image_codec.h"

namespace publish {

namespace {

std::uint32_t le(std::string_view data, std::size_t at, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes; i > 0; --i) value = value << 8 | static_cast<unsigned char>(data[at + i - 1]);
  return value;
}

void putLe32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";
constexpr std::size_t kDirectoryEntry = 16;
constexpr std::size_t kInfoHeader = 40;  // the shortest BMP info header (BITMAPINFOHEADER)

// The data of the entry with the most pixels (then the most colour bits); none when the
// directory lists no entry within the file.
std::optional<std::string_view> largestEntry(std::string_view data) {
  if (data.size() < 6) return std::nullopt;
  const std::size_t count = le(data, 4, 2);
  if (count == 0 || data.size() < 6 + count * kDirectoryEntry) return std::nullopt;
  std::optional<std::string_view> best;
  long long bestPixels = 0;
  std::uint32_t bestBits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + i * kDirectoryEntry;
    const long long width = static_cast<unsigned char>(data[at]) ? static_cast<unsigned char>(data[at]) : 256;
    const long long height = static_cast<unsigned char>(data[at + 1]) ? static_cast<unsigned char>(data[at + 1]) : 256;
    const std::uint32_t bits = le(data, at + 6, 2);
    const std::uint32_t size = le(data, at + 8, 4);
    const std::uint32_t offset = le(data, at + 12, 4);
    if (offset > data.size() || size > data.size() - offset || size == 0) continue;
    if (width * height > bestPixels || (width * height == bestPixels && bits > bestBits)) {
      best = data.substr(offset, size);
      bestPixels = width * height;
      bestBits = bits;
    }
  }
  return best;
}

// A BMP entry's size: the info header's height counts the colour rows and the mask rows.
std::optional<PictureSize> bmpEntrySize(std::string_view entry) {
  if (entry.size() < kInfoHeader || le(entry, 0, 4) < kInfoHeader) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le(entry, 4, 4));
  const auto height = static_cast<std::int32_t>(le(entry, 8, 4));
  if (width <= 0 || height <= 0) return std::nullopt;
  return PictureSize{width, height / 2};
}

// The entry as a BMP file: a file header naming where the pixels start, and the info
// header's height halved so that the mask rows are not read as pixels.
std::string bmpFile(std::string_view entry, PictureSize size) {
  const std::uint32_t headerSize = le(entry, 0, 4);
  const std::uint32_t bits = le(entry, 14, 2);
  const std::uint32_t compression = le(entry, 16, 4);
  std::uint32_t colours = le(entry, 32, 4);
  if (colours == 0 && bits <= 8) colours = 1u << bits;
  const std::uint32_t masks = compression == 3 && headerSize == kInfoHeader ? 12 : 0;  // BI_BITFIELDS
  std::string file = "BM";
  putLe32(file, static_cast<std::uint32_t>(14 + entry.size()));
  putLe32(file, 0);
  putLe32(file, 14 + headerSize + masks + colours * 4);
  std::string info(entry);
  const auto height = static_cast<std::uint32_t>(size.height);
  for (int i = 0; i < 4; ++i) info[8 + i] = static_cast<char>(height >> (8 * i) & 0xFF);
  return file + info;
}

struct FreeImage {
  void operator()(unsigned char* pixels) const { stbi_image_free(pixels); }
};

}  // namespace

std::optional<std::string_view> icoPng(std::string_view data) {
  std::optional<std::string_view> entry = largestEntry(data);
  if (!entry || !entry->starts_with(kPngSignature)) return std::nullopt;
  return entry;
}

std::optional<PictureSize> icoSize(std::string_view data) {
  std::optional<std::string_view> entry = largestEntry(data);
  if (!entry) return std::nullopt;
  if (entry->starts_with(kPngSignature)) return pngSize(*entry);
  return bmpEntrySize(*entry);
}

std::optional<Picture> decodeIco(std::string_view data) {
  std::optional<std::string_view> entry = largestEntry(data);
  if (!entry) return std::nullopt;
  if (entry->starts_with(kPngSignature)) return decodePng(*entry);
  std::optional<PictureSize> size = bmpEntrySize(*entry);
  if (!size) return std::nullopt;
  const std::string file = bmpFile(*entry, *size);
  int width = 0;
  int height = 0;
  int channels = 0;
  std::unique_ptr<unsigned char, FreeImage> pixels(
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(file.data()), static_cast<int>(file.size()), &width,
                            &height, &channels, 4));
  if (!pixels || width != size->width || height != size->height) return std::nullopt;
  Picture picture{width, height, {}};
  picture.rgba.assign(pixels.get(), pixels.get() + std::size_t(width) * std::size_t(height) * 4);
  premultiplyAlpha(picture);
  return picture;
}

}  // namespace publish
