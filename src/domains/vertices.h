#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The host-graph vertices list the domain import reads: one vertex per line, fields split
// by tabs, the second field a host name with its labels in reverse order (TLD first).
namespace domains {

// Lines of a plain or gzip-compressed file, read in chunks into one reused buffer that
// starts at 64 KiB and grows up to the longest allowed line, 1 MiB.
class LineReader {
 public:
  // Takes over fd, and gz when the file is read through zlib (gzdopen on fd).
  LineReader(int fd, gzFile gz);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads ahead the first chunk, so that a broken gzip header shows before any line is
  // taken; false when that read failed.
  bool prime();
  // The next line without its line feed and a carriage return before it; valid until the
  // next call. False at the end of input or on a read error.
  bool next(std::string_view& line);
  // Why reading stopped early; empty after a normal end of input.
  const std::string& error() const { return error_; }

 private:
  // Reads more input after what is buffered; false at the end of input or on an error.
  bool fill();

  int fd_;
  gzFile gz_;
  std::vector<char> buf_;
  size_t begin_ = 0;    // start of the unread data
  size_t end_ = 0;      // end of the buffered data
  size_t scanned_ = 0;  // unread data before this offset holds no line feed
  bool eof_ = false;
  std::string error_;
};

// One host of the list as stored: the full host name in normal label order without a
// leading "www.", and its TLD.
struct ImportEntry {
  std::string host{};
  std::string tld{};
};

// Fills `entry` from a list line; false for a line without a second field or whose second
// field is empty once white space is trimmed.
bool parseVertexLine(std::string_view line, ImportEntry& entry);

}  // namespace domains
