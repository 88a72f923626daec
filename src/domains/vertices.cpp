/*
 * Splits a plain or gzip stream into lines and takes the host name out of each. next() searches
 * the buffer for a line feed and calls fill() when it finds none; the offsets keep the order
 * begin_ <= scanned_ <= end_. Once error_ is set, no more lines come.
 */
#include "domains/vertices.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "urls/host.h"
#include "urls/url.h"

namespace domains {

namespace {

constexpr size_t kInitialBuffer = size_t(64) << 10;
constexpr size_t kMaxLine = size_t(1) << 20;
// A longest line and its line feed.
constexpr size_t kMaxBuffer = kMaxLine + 1;

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// zlib names a stream opened on a descriptor "<fd:N>" in front of its messages.
std::string gzipError(gzFile gz) {
  int code = Z_OK;
  std::string_view message = gzerror(gz, &code);
  if (message.starts_with("<fd:")) {
    size_t colon = message.find(": ");
    if (colon != std::string_view::npos) message.remove_prefix(colon + 2);
  }
  return std::string(message);
}

}  // namespace

LineReader::LineReader(int fd, gzFile gz) : fd_(fd), gz_(gz), buf_(kInitialBuffer) {}

LineReader::~LineReader() {
  if (gz_)
    gzclose(gz_);  // closes fd_ as well
  else
    close(fd_);
}

// fill() also returns false at the end of input; only the error text tells the two apart, so an
// empty file passes.
bool LineReader::prime() { return fill() || error_.empty(); }

bool LineReader::fill() {
  // Moving the unread bytes to the front overwrites the line next() returned before.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  // Still full after the move, so one unfinished line takes it all. next() gives up on an overlong
  // line before calling fill(), so there is room to read into; a read of no bytes would look like
  // the end of input.
  if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxBuffer));
  char* at = buf_.data() + end_;
  size_t room = buf_.size() - end_;
  long got;
  if (gz_) {
    got = gzread(gz_, at, unsigned(room));
    int code = Z_OK;
    gzerror(gz_, &code);
    if (got <= 0 && code != Z_OK) {  // a truncated stream reads as 0 bytes with an error set
      error_ = gzipError(gz_);
      return false;
    }
  } else {
    do got = ::read(fd_, at, room);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
      error_ = common::OsErrorText(errno);
      return false;
    }
  }
  if (got == 0) {
    eof_ = true;
    return false;
  }
  end_ += size_t(got);
  return true;
}

bool LineReader::next(std::string_view& line) {
  if (!error_.empty()) return false;
  for (;;) {
    const char* base = buf_.data();
    if (const void* lf = std::memchr(base + scanned_, '\n', end_ - scanned_)) {
      size_t at = size_t(static_cast<const char*>(lf) - base);
      if (at - begin_ > kMaxLine) break;
      line = withoutCR({base + begin_, at - begin_});
      begin_ = scanned_ = at + 1;
      return true;
    }
    // Keeps a long line that needs several reads from being searched again from its start.
    scanned_ = end_;
    if (end_ - begin_ > kMaxLine) break;
    if (eof_) {
      if (begin_ == end_) return false;
      line = withoutCR({base + begin_, end_ - begin_});
      begin_ = scanned_ = end_;
      return true;
    }
    // At the end of input fill() fails without an error; the next round then delivers a last line
    // that has no line feed.
    if (!fill() && !error_.empty()) return false;
  }
  error_ = "line longer than 1 MiB";
  return false;
}

bool parseVertexLine(std::string_view line, ImportEntry& entry) {
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return false;
  std::string_view field = line.substr(tab + 1);
  field = common::TrimSpace(field.substr(0, field.find('\t')));
  if (field.empty()) return false;
  entry.host = urls::normalizeHost(urls::reverseHost(field));
  entry.tld = urls::getTLD(entry.host);
  return true;
}

}  // namespace domains
