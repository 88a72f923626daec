#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "http/byte_ranges.h"
#include "http/content_type.h"
#include "http/http_date.h"
#include "http/http_reply.h"

namespace web {

namespace {

// An open file or directory; closed when it goes.
struct OpenFile {
  int fd = -1;
  struct stat info {};

  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  bool directory() const { return S_ISDIR(info.st_mode); }
};

// Opens `name` (a clean path, "/a/b") below the folder `root` one segment at a time, none of
// them followed when it is a symbolic link: a link in the folder may point anywhere. Gives
// the errno of the failure, ELOOP for a link.
int openBelow(const std::filesystem::path& root, std::string_view name, OpenFile& file) {
  file.fd = ::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (file.fd < 0) return errno;
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string segment(name.substr(0, slash));
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (segment.empty()) continue;
    int next = ::openat(file.fd, segment.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (next < 0) return errno;
    ::close(file.fd);
    file.fd = next;
  }
  if (::fstat(file.fd, &file.info) != 0) return errno;
  // Devices, pipes and sockets are no files to serve.
  return S_ISREG(file.info.st_mode) || S_ISDIR(file.info.st_mode) ? 0 : ENOENT;
}

std::string readAll(int fd, int64_t sizeHint) {
  std::string content;
  content.reserve(size_t(std::max<int64_t>(sizeHint, 0)));
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, size_t(n));
  return content;
}

// A failed open, answered as the platform's file server does.
void fileError(common::Response& res, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) return common::httpError(res, 404, "404 page not found");
  if (err == EACCES || err == EPERM) return common::httpError(res, 403, "403 Forbidden");
  common::httpError(res, 500, "500 Internal Server Error");
}

// A redirect relative to the requested path, keeping its query.
void localRedirect(const common::Request& req, common::Response& res, std::string to) {
  if (size_t mark = req.target.find('?'); mark != std::string::npos) to += req.target.substr(mark);
  res.set_header("Location", to);
  res.status = 301;
}

std::string lastSegment(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return std::string(path.substr(path.rfind('/') + 1));
}

// The outcome of a validator header: absent (or unusable), satisfied, or failed.
enum class Cond { None, True, False };

bool getOrHead(const common::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// Whether a list of entity tags (If-Match, If-None-Match) names `etag` or is "*". With a strong
// comparison a weak tag (W/"...") never matches.
bool tagListNames(std::string_view list, std::string_view etag, bool weak) {
  for (size_t from = 0; from <= list.size();) {
    size_t comma = std::min(list.find(',', from), list.size());
    std::string_view tag = list.substr(from, comma - from);
    from = comma + 1;
    size_t b = tag.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    tag = tag.substr(b, tag.find_last_not_of(" \t") - b + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) {
      if (!weak) continue;
      tag.remove_prefix(2);
    }
    if (tag == etag) return true;
  }
  return false;
}

Cond ifModifiedSince(const common::Request& req, int64_t modified) {
  if (!getOrHead(req)) return Cond::None;
  auto since = ParseHttpDate(req.get_header_value("If-Modified-Since"));
  if (!since) return Cond::None;
  return modified <= *since ? Cond::False : Cond::True;
}

void notModified(common::Response& res) {
  if (res.has_header("ETag")) res.headers.erase("Last-Modified");
  res.status = 304;
}

// The conditional-request rules (RFC 7232 section 6) for a file with these validators. Gives
// true when they settle the reply (304, 412); `rangeCounts` then tells whether a Range header
// is still to be served (If-Range may void it).
bool settledByValidators(const common::Request& req, common::Response& res, int64_t modified,
                         const std::string& etag, bool& rangeCounts) {
  Cond precondition = Cond::None;
  if (std::string match = req.get_header_value("If-Match"); !match.empty()) {
    precondition = tagListNames(match, etag, false) ? Cond::True : Cond::False;
  } else if (auto since = ParseHttpDate(req.get_header_value("If-Unmodified-Since"))) {
    precondition = modified <= *since ? Cond::True : Cond::False;
  }
  if (precondition == Cond::False) {
    res.status = 412;
    return true;
  }

  if (std::string noneMatch = req.get_header_value("If-None-Match"); !noneMatch.empty()) {
    if (tagListNames(noneMatch, etag, true)) {
      if (getOrHead(req)) {
        notModified(res);
      } else {
        res.status = 412;
      }
      return true;
    }
  } else if (ifModifiedSince(req, modified) == Cond::False) {
    notModified(res);
    return true;
  }

  rangeCounts = true;
  std::string ifRange = req.get_header_value("If-Range");
  if (!ifRange.empty() && getOrHead(req) && req.has_header("Range")) {
    if (ifRange.starts_with('"') || ifRange.starts_with("W/")) {
      rangeCounts = ifRange == etag;  // If-Range compares strongly
    } else {
      auto date = ParseHttpDate(ifRange);
      rangeCounts = date && *date == modified;
    }
  }
  return false;
}

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string out;
  for (int i = 0; i < 30; ++i) out += kHex[random() & 15];
  return out;
}

void serveContent(const common::Request& req, common::Response& res, const std::string& name,
                  const std::string& content, int64_t modified) {
  int64_t size = int64_t(content.size());
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", (unsigned long long)modified, (unsigned long long)size);
  std::string etag = tag;
  res.set_header("Last-Modified", FormatHttpDate(modified));
  res.set_header("ETag", etag);
  bool rangeCounts = false;
  if (settledByValidators(req, res, modified, etag, rangeCounts)) return;

  std::string type = ContentTypeFor(name, content);
  auto parsed = ParseRanges(rangeCounts ? req.get_header_value("Range") : std::string(), size);
  std::vector<ByteRange> ranges;
  if (parsed) {
    ranges = std::move(*parsed);
  } else if (parsed.error() == RangeFailure::NoOverlap && size > 0) {
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return common::httpError(res, 416, "invalid range: failed to overlap");
  } else if (parsed.error() == RangeFailure::Invalid) {
    return common::httpError(res, 416, "invalid range");
  }
  // Ranges that together ask for more than the whole file get the whole file.
  int64_t asked = 0;
  for (const auto& r : ranges) asked += r.length;
  if (asked > size) ranges.clear();

  res.set_header("Accept-Ranges", "bytes");
  if (ranges.empty()) {
    res.status = 200;
    return res.set_content(content, type);
  }
  res.status = 206;
  if (ranges.size() == 1) {
    res.set_header("Content-Range", ranges[0].contentRange(size));
    return res.set_content(content.substr(size_t(ranges[0].start), size_t(ranges[0].length)), type);
  }
  std::string boundary = randomBoundary();
  std::string body;
  for (size_t i = 0; i < ranges.size(); ++i) {
    body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    body += "Content-Range: " + ranges[i].contentRange(size) + "\r\nContent-Type: " + type + "\r\n\r\n";
    body.append(content, size_t(ranges[i].start), size_t(ranges[i].length));
  }
  body += "\r\n--" + boundary + "--\r\n";
  res.set_content(std::move(body), "multipart/byteranges; boundary=" + boundary);
}

void serveFile(const std::filesystem::path& root, const std::string& prefix, const common::Request& req,
               common::Response& res) {
  std::string requested = "/";
  requested += req.path.substr(std::min(prefix.size(), req.path.size()));
  if (requested.ends_with("/index.html")) return localRedirect(req, res, "./");
  std::string name = cleanPath(requested);
  if (name.size() > 1 && name.ends_with('/')) name.pop_back();  // the file itself; the slash is checked below
  if (name.find('\0') != std::string::npos) return common::httpError(res, 404, "404 page not found");
  OpenFile file;
  if (int err = openBelow(root, name, file)) return fileError(res, err);
  std::string servedName = name;
  if (file.directory()) {
    // A folder shows its index.html, never a listing of what it holds.
    OpenFile index;
    if (openBelow(root, name + "/index.html", index) != 0 || index.directory())
      return common::httpError(res, 404, "404 page not found");
    if (!requested.ends_with('/')) return localRedirect(req, res, lastSegment(requested) + "/");
    std::swap(file.fd, index.fd);
    std::swap(file.info, index.info);
    servedName = "index.html";
  } else if (requested.ends_with('/')) {
    return localRedirect(req, res, "../" + lastSegment(requested));
  }
  serveContent(req, res, servedName, readAll(file.fd, int64_t(file.info.st_size)), int64_t(file.info.st_mtime));
}

}  // namespace

Handler StaticFiles(std::filesystem::path root, std::string prefix) {
  return [root = std::move(root), prefix = std::move(prefix)](const common::Request& req, common::Response& res) {
    serveFile(root, prefix, req, res);
  };
}

}  // namespace web
