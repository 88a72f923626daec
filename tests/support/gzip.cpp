/*
 * Compresses a text in memory with zlib in one pass.
 */
#include "support/gzip.h"

#include <zlib.h>

namespace support {

std::string Gzipped(std::string_view text) {
  // compressBound assumes the zlib wrapper; the 32 extra bytes leave room for the longer gzip one.
  std::string out(compressBound(text.size()) + 32, '\0');
  z_stream z{};
  // 15 is the window size; adding 16 asks for a gzip wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace support
