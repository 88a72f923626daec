// JPEG through libjpeg-turbo. libjpeg reports fatal errors through a callback that must not
// return, so the callbacks jump back to the calling function; the functions that set the
// jump point hold no object that a jump would skip the destructor of.
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <cstdlib>

#include <jpeglib.h>
#include <jerror.h>

#include "images/image_codec.h"

namespace publish {

namespace {

struct JpegErrors {
  jpeg_error_mgr mgr;  // first, so libjpeg's pointer to it is a pointer to the whole
  std::jmp_buf jump;
  bool truncated = false;
};

[[noreturn]] void onFatal(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }

// libjpeg pads cut data with grey and only warns; a cut picture counts as broken here.
void onMessage(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegErrors*>(info->err)->truncated = true;
}

jpeg_error_mgr* useErrors(JpegErrors& errors) {
  jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = onFatal;
  errors.mgr.emit_message = onMessage;
  return &errors.mgr;
}

// Adobe writes CMYK and YCCK JPEGs with inverted components: each channel times K.
void cmykToRgba(Picture& picture) {
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    unsigned k = picture.rgba[i + 3];
    for (std::size_t c = 0; c < 3; ++c) picture.rgba[i + c] = static_cast<unsigned char>(picture.rgba[i + c] * k / 255);
    picture.rgba[i + 3] = 255;
  }
}

bool decodeInto(std::string_view data, jpeg_decompress_struct& info, JpegErrors& errors, Picture& picture) {
  if (setjmp(errors.jump)) return false;
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  picture.width = static_cast<int>(info.output_width);
  picture.height = static_cast<int>(info.output_height);
  picture.rgba.resize(std::size_t(info.output_width) * info.output_height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = picture.rgba.data() + std::size_t(info.output_scanline) * info.output_width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  if (cmyk) cmykToRgba(picture);
  return !errors.truncated;
}

bool readHeader(std::string_view data, jpeg_decompress_struct& info, JpegErrors& errors) {
  if (setjmp(errors.jump)) return false;
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  return jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
}

bool encodeInto(const Picture& picture, int quality, jpeg_compress_struct& info, JpegErrors& errors,
                unsigned char*& buffer, unsigned long& size) {
  if (setjmp(errors.jump)) return false;
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(picture.width);
  info.image_height = static_cast<JDIMENSION>(picture.height);
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;  // alpha is dropped
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg takes rows as non-const pointers but does not write to them.
    auto* row = const_cast<JSAMPLE*>(picture.rgba.data() + std::size_t(info.next_scanline) * info.image_width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  return true;
}

}  // namespace

std::optional<PictureSize> jpegSize(std::string_view data) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = useErrors(errors);
  const bool ok = readHeader(data, info, errors);
  PictureSize size{static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
  jpeg_destroy_decompress(&info);
  if (!ok) return std::nullopt;
  return size;
}

std::optional<Picture> decodeJpeg(std::string_view data) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = useErrors(errors);
  Picture picture;
  const bool ok = decodeInto(data, info, errors, picture);
  jpeg_destroy_decompress(&info);
  if (!ok) return std::nullopt;
  return picture;
}

std::optional<std::string> encodeJpeg(const Picture& picture, int quality) {
  jpeg_compress_struct info{};
  JpegErrors errors{};
  info.err = useErrors(errors);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = encodeInto(picture, quality, info, errors, buffer, size);
  jpeg_destroy_compress(&info);
  std::optional<std::string> out;
  if (ok) out.emplace(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace publish
