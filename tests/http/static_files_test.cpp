#include <gtest/gtest.h>

#include <sys/time.h>

#include <filesystem>

#include "support/paths.h"
#include "http/byte_ranges.h"
#include "http/content_type.h"
#include "http/http_date.h"
#include "http/running_server.h"
#include "http/static_files.h"

namespace {

constexpr int64_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";
const std::string kAlphabetTag = "\"6553f100-1a\"";  // modification time and size in hex

void writeAt(const std::filesystem::path& path, const std::string& content) {
  support::WriteFile(path, content);
  timeval times[2] = {{kModified, 0}, {kModified, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// A folder served under /static/ by the service's router and listener, with a file beside
// it that must never be reached.
class StaticFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base = support::MakeTempDir("sorvane-static");
    root = base / "static";
    std::filesystem::create_directories(root / "sub" / "inner");
    std::filesystem::create_directories(root / "withindex");
    writeAt(base / "secret.txt", "not for the web\n");
    writeAt(root / "alphabet.txt", kAlphabet);
    writeAt(root / "style.css", "body { color: #eee; background: #111; }\n");
    writeAt(root / "picture", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    writeAt(root / "page", "  <!DOCTYPE html><html><p>hi</p></html>");
    writeAt(root / "blob", std::string("\x01\x02\x03\x00\x04", 5));
    writeAt(root / "empty.txt", "");
    writeAt(root / "sub" / "a.txt", "a");
    writeAt(root / "sub" / "a b&c.txt", "odd name");
    writeAt(root / "withindex" / "index.html", "<p>index</p>");
    std::filesystem::create_symlink(base / "secret.txt", root / "secret.txt");
    std::filesystem::create_symlink(base, root / "up");
    std::filesystem::create_symlink(root / "style.css", root / "alias.css");
    std::filesystem::create_symlink(root / "withindex", root / "linkedindex");
    router.handle("/static/", web::StaticFiles(root, "/static/"));
    server = new webtest::RunningServer(router);
  }
  static void TearDownTestSuite() {
    delete server;
    std::filesystem::remove_all(base);
  }

  static httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    return server->client().Get(path, headers);
  }

  static inline std::filesystem::path base, root;
  static inline web::Router router;
  static inline webtest::RunningServer* server = nullptr;
};

TEST_F(StaticFiles, FilesCarryTheirTypeAndValidators) {
  const std::pair<const char*, const char*> types[] = {
      {"/static/alphabet.txt", "text/plain; charset=utf-8"},
      {"/static/style.css", "text/css; charset=utf-8"},
      {"/static/picture", "image/png"},
      {"/static/page", "text/html; charset=utf-8"},
      {"/static/blob", "application/octet-stream"},
  };
  for (auto [path, type] : types) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), type) << path;
  }
  auto r = get("/static/alphabet.txt");
  EXPECT_EQ(r->body, kAlphabet);
  EXPECT_EQ(r->get_header_value("Last-Modified"), kLastModified);
  EXPECT_EQ(r->get_header_value("ETag"), kAlphabetTag);
  EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");

  auto head = server->client().Head("/static/alphabet.txt");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "26");
  EXPECT_EQ(head->body, "");

  auto empty = get("/static/empty.txt", {{"Range", "bytes=0-10"}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);  // a range of nothing is no reason to refuse
  EXPECT_EQ(empty->body, "");
}

TEST_F(StaticFiles, ConditionalRequests) {
  struct Case {
    httplib::Headers headers;
    int status;
    std::string body;
  };
  const std::string other = "\"0-0\"";
  const Case cases[] = {
      {{{"If-None-Match", kAlphabetTag}}, 304, ""},
      {{{"If-None-Match", "W/" + kAlphabetTag}}, 304, ""},  // If-None-Match compares weakly
      {{{"If-None-Match", other + ", " + kAlphabetTag}}, 304, ""},
      {{{"If-None-Match", "*"}}, 304, ""},
      {{{"If-None-Match", other}}, 200, kAlphabet},
      {{{"If-Modified-Since", kLastModified}}, 304, ""},
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, ""},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, ""},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, kAlphabet},
      {{{"If-Modified-Since", "not a date"}}, 200, kAlphabet},
      // A tag list that does not match wins over a date that would.
      {{{"If-None-Match", other}, {"If-Modified-Since", kLastModified}}, 200, kAlphabet},
      {{{"If-Match", kAlphabetTag}}, 200, kAlphabet},
      {{{"If-Match", other}}, 412, ""},
      {{{"If-Match", "W/" + kAlphabetTag}}, 412, ""},  // If-Match compares strongly
      {{{"If-Unmodified-Since", kLastModified}}, 200, kAlphabet},
      {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, ""},
      {{{"Range", "bytes=0-4"}, {"If-Range", kAlphabetTag}}, 206, "abcde"},
      {{{"Range", "bytes=0-4"}, {"If-Range", other}}, 200, kAlphabet},
      {{{"Range", "bytes=0-4"}, {"If-Range", kLastModified}}, 206, "abcde"},
      {{{"Range", "bytes=0-4"}, {"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}}, 200, kAlphabet},
  };
  for (const auto& c : cases) {
    std::string what = c.headers.begin()->first + ": " + c.headers.begin()->second;
    auto r = get("/static/alphabet.txt", c.headers);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, c.status) << what;
    EXPECT_EQ(r->body, c.body) << what;
    if (c.status == 304) {
      EXPECT_EQ(r->get_header_value("ETag"), kAlphabetTag) << what;
      EXPECT_FALSE(r->has_header("Content-Type")) << what;
    }
  }
}

TEST_F(StaticFiles, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange, body;
  };
  const Case cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/26", "abcde"},
      {"bytes=-3", 206, "bytes 23-25/26", "xyz"},
      {"bytes=20-", 206, "bytes 20-25/26", "uvwxyz"},
      {"bytes=24-100", 206, "bytes 24-25/26", "yz"},
      {"bytes=30-40, 2-3", 206, "bytes 2-3/26", "cd"},
      {"bytes=0-30,0-30", 200, "", kAlphabet},  // more than the whole file: the whole file
      {"bytes=30-", 416, "bytes */26", "invalid range: failed to overlap\n"},
  };
  for (const auto& c : cases) {
    auto r = get("/static/alphabet.txt", {{"Range", c.range}});
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r->body, c.body) << c.range;
  }
  auto backwards = get("/static/alphabet.txt", {{"Range", "bytes=5-4"}});
  ASSERT_TRUE(backwards);
  EXPECT_EQ(backwards->status, 416);

  // A part of a text file goes out as it is, never compressed after cutting.
  auto part = get("/static/style.css", {{"Range", "bytes=0-5"}, {"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_FALSE(part->has_header("Content-Encoding"));
  EXPECT_EQ(part->body, "body {");
}

TEST_F(StaticFiles, SeveralRangesComeAsMultipart) {
  auto r = get("/static/alphabet.txt", {{"Range", "bytes=0-1,24-25"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  std::string type = r->get_header_value("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(r->body, "--" + boundary +
                         "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab"
                         "\r\n--" + boundary +
                         "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nyz"
                         "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
}

TEST_F(StaticFiles, DirectoriesAndCanonicalPaths) {
  struct Case {
    std::string path;
    int status;
    std::string location;
  };
  // A folder without index.html is not found, whether its slash is there or not, and shows
  // nothing of what it holds.
  const Case cases[] = {
      {"/static/withindex", 301, "withindex/"},
      {"/static/withindex?x=1", 301, "withindex/?x=1"},
      {"/static/withindex/index.html", 301, "./"},
      {"/static/alphabet.txt/", 301, "../alphabet.txt"},
      {"/static/missing.txt", 404, ""},
      {"/static/alphabet.txt/more", 404, ""},
      {"/static/sub", 404, ""},
      {"/static/sub/", 404, ""},
      {"/static/sub/inner/", 404, ""},
      {"/static/", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->get_header_value("Location"), c.location) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r->body, "404 page not found\n") << c.path;
    }
  }

  auto index = get("/static/withindex/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<p>index</p>");
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticFiles, NoSymbolicLinkIsFollowed) {
  // Out of the folder, or within it: a link is never served, as file or as folder.
  for (std::string path : {"/static/secret.txt", "/static/up/secret.txt", "/static/up/static/alphabet.txt",
                           "/static/alias.css", "/static/linkedindex/", "/static/linkedindex", "/static/up/static/withindex/"}) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n") << path;
  }
  auto real = get("/static/style.css");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->status, 200);
}

TEST_F(StaticFiles, TheHandlerAloneStaysInsideItsFolder) {
  // Without the router's clean-path redirect in front, ".." still cannot climb out.
  web::Handler handler = web::StaticFiles(root, "/static/");
  for (std::string path : {"/static/../secret.txt", "/static/../../secret.txt", "/static/sub/../../secret.txt",
                           "/static/%2e%2e/secret.txt"}) {
    common::Request req;
    req.method = "GET";
    req.path = path;
    req.target = path;
    common::Response res;
    handler(req, res);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
  }
}

TEST(ByteRangeHeader, ParsesAgainstTheContentSize) {
  using web::RangeFailure;
  struct Case {
    std::string header;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
    std::optional<RangeFailure> failure;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"bytes=0-4", {{0, 5}}, {}},
      {"bytes=5-", {{5, 5}}, {}},
      {"bytes=-3", {{7, 3}}, {}},
      {"bytes=-30", {{0, 10}}, {}},
      {"bytes=8-20", {{8, 2}}, {}},
      {"bytes= 0-0 , 9-9", {{0, 1}, {9, 1}}, {}},
      {"bytes=0-1,,2-3", {{0, 2}, {2, 2}}, {}},
      {"bytes=10-12,0-0", {{0, 1}}, {}},
      {"bytes=10-", {}, RangeFailure::NoOverlap},
      {"bytes=5-4", {}, RangeFailure::Invalid},
      {"bytes=abc", {}, RangeFailure::Invalid},
      {"bytes=-", {}, RangeFailure::Invalid},
      {"bytes=--1", {}, RangeFailure::Invalid},
      {"items=0-1", {}, RangeFailure::Invalid},
  };
  for (const auto& c : cases) {
    auto parsed = web::ParseRanges(c.header, 10);
    if (c.failure) {
      ASSERT_FALSE(parsed) << c.header;
      EXPECT_EQ(parsed.error(), *c.failure) << c.header;
      continue;
    }
    ASSERT_TRUE(parsed) << c.header;
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& r : *parsed) got.push_back({r.start, r.length});
    EXPECT_EQ(got, c.ranges) << c.header;
  }
  EXPECT_EQ((web::ByteRange{8, 2}.contentRange(10)), "bytes 8-9/10");
}

TEST(ContentType, ExtensionFirstThenContent) {
  EXPECT_EQ(web::ContentTypeFor("app.JS", ""), "text/javascript; charset=utf-8");
  EXPECT_EQ(web::ContentTypeFor("data.json", "\x01\x02"), "application/json");
  EXPECT_EQ(web::ContentTypeFor("notes.unknown", "plain words\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(web::ContentTypeFor("dir.d/file", "<?xml version=\"1.0\"?><a/>"), "text/xml; charset=utf-8");
  EXPECT_EQ(web::ContentTypeFor("file", "<TABLE><tr></tr></TABLE>"), "text/html; charset=utf-8");
  EXPECT_EQ(web::ContentTypeFor("file", "<tablet>"), "text/plain; charset=utf-8");
  EXPECT_EQ(web::ContentTypeFor("file", "GIF89a...."), "image/gif");
}

TEST(HttpDate, ThreeFormsOneInstant) {
  EXPECT_EQ(web::FormatHttpDate(kModified), kLastModified);
  for (const char* text : {"Tue, 14 Nov 2023 22:13:20 GMT", "Tuesday, 14-Nov-23 22:13:20 GMT", "Tue Nov 14 22:13:20 2023"}) {
    EXPECT_EQ(web::ParseHttpDate(text), kModified) << text;
  }
  EXPECT_EQ(web::ParseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT trailing"), std::nullopt);
  EXPECT_EQ(web::ParseHttpDate(""), std::nullopt);
}

}  // namespace
