#include "net/inflate.h"

#include <zlib.h>

namespace common {

struct Inflater::Stream {
  z_stream z{};
};

// 32 added to the window bits: zlib tells the gzip header from the zlib one itself.
Inflater::Inflater() : stream_(std::make_unique<Stream>()) {
  if (inflateInit2(&stream_->z, 15 + 32) != Z_OK) error_ = "zlib could not start";
}

Inflater::~Inflater() { inflateEnd(&stream_->z); }

bool Inflater::Add(std::string_view data, std::string& out) {
  if (!error_.empty()) return false;
  if (ended_ || data.empty()) return true;
  started_ = true;
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buffer[16384];
  // A full output buffer may leave decoded bytes inside zlib though the input is used up.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      return true;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = z.msg ? z.msg : "not a compressed stream";
      return false;
    }
  } while (z.avail_in > 0 || z.avail_out == 0);
  return true;
}

}  // namespace common
