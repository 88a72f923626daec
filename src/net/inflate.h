#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace common {

// Decodes a gzip or zlib ("deflate" in HTTP) stream that arrives in pieces. A stream cut
// short decodes without error as far as it goes; only its missing end shows that bytes are
// missing, so the reader asks Ended() once the input is over.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Appends what `data` decodes to to `out`; false when the bytes are no such stream (see
  // error()). Bytes after the end of the stream are ignored.
  bool Add(std::string_view data, std::string& out);
  // Whether any byte came, and whether the stream's end did.
  bool Started() const { return started_; }
  bool Ended() const { return ended_; }
  const std::string& error() const { return error_; }

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool started_ = false;
  bool ended_ = false;
  std::string error_;
};

}  // namespace common
