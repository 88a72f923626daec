/*
 * Runs pictures and site icons through the publishing code against two local servers, from
 * decoding to upload and favicon choice. The test pictures are made on the spot: noise() and
 * filled() give pixels, which the encoder helpers turn into PNG, JPEG, WebP, GIF or ICO data. A
 * global environment starts the servers and sets the variables before the first test. ImageUpload
 * clears both servers for each test and plays the PDS's upload endpoint, and Favicons adds whole
 * sites on the HTTPS server. The tests then check the results and the requests that the servers
 * recorded.
 */
#include "publish/image.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>

#include <nlohmann/json.hpp>

#include "images/image_codec.h"
#include "support/canary.h"
#include "support/http_server.h"

namespace publish {
namespace {

using support::HttpServer;
using support::Reply;
using support::ServedRequest;

// Settings are read once per process, so the local sites start, and the variables that lead
// every host name to them are set, before any test runs: port 80 of every name reaches
// `http`, port 443 reaches `https`, and the favicon service is a site of `http`.
class LocalWeb : public ::testing::Environment {
 public:
  // The servers must be started first, because the variables are built from what the running
  // servers report, such as the mapping that connectTo() returns.
  void SetUp() override {
    http = std::make_unique<HttpServer>();
    https = std::make_unique<HttpServer>(support::TestCa::Shared());
    setenv("HTTP_CONNECT_TO", (http->connectTo() + "," + https->connectTo()).c_str(), 1);
    setenv("HTTP_CA_FILE", support::TestCa::Shared().certFile().c_str(), 1);
    // The {host} part is a placeholder that the code under test fills in: for bare.test the
    // address ends in "domain=bare.test&sz=128".
    setenv("FAVICON_SERVICE_URL", "http://favicons.test/s2/favicons?domain={host}&sz=128", 1);
  }
  void TearDown() override {
    http.reset();
    https.reset();
  }

  std::unique_ptr<HttpServer> http;
  std::unique_ptr<HttpServer> https;
};

// Googletest takes ownership of the environment and deletes it, so this pointer must not be
// deleted here. The cast is needed because the registration returns the base class. The two
// servers stay null until SetUp runs, so nothing may use them during static initialisation.
LocalWeb* const web = static_cast<LocalWeb*>(::testing::AddGlobalTestEnvironment(new LocalWeb));

// ---- pictures made by the libraries themselves ----

// Straight RGBA pixels, as the encoders take them.
Picture noise(int width, int height, unsigned seed) {
  // The sides are widened before they are multiplied, so the byte count is not computed in int.
  Picture p{width, height, std::vector<unsigned char>(std::size_t(width) * std::size_t(height) * 4)};
  // The standard fixes the sequence of mt19937 for a given seed, so a picture has the same pixels
  // in each run, and tests that depend on its encoded size stay stable.
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
    p.rgba[i] = static_cast<unsigned char>(random());
    p.rgba[i + 1] = static_cast<unsigned char>(random());
    p.rgba[i + 2] = static_cast<unsigned char>(random());
    // With full alpha, straight and premultiplied pixels are the same, so noise pictures do not
    // depend on that difference.
    p.rgba[i + 3] = 255;
  }
  return p;
}

Picture filled(int width, int height, std::array<unsigned char, 4> colour) {
  Picture p{width, height, std::vector<unsigned char>(size_t(width) * size_t(height) * 4)};
  // The index modulo 4 picks the channel, so the colour is written once per pixel in the order
  // red, green, blue, alpha.
  for (size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = colour[i % 4];
  return p;
}

std::string png(const Picture& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(p.width);
  image.height = static_cast<png_uint_32>(p.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call has no buffer and only works out the size. The second call writes the data and
  // sets `size` to the bytes really used, to which the string is then cut.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, p.rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, p.rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string jpeg(const Picture& p, int quality) {
  std::optional<std::string> out = encodeJpeg(p, quality);
  EXPECT_TRUE(out);
  return out.value_or("");
}

std::string webp(const Picture& p) {
  uint8_t* data = nullptr;
  // The fourth argument is the length of a row in bytes, 4 per pixel. The library allocates the
  // output, so it is copied into the string and then released with WebPFree.
  std::size_t size = WebPEncodeLosslessRGBA(p.rgba.data(), p.width, p.height, p.width * 4, &data);
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

std::string lossyWebp(const Picture& p) {
  uint8_t* data = nullptr;
  // Lossy WebP keeps its pixels in another kind of chunk than lossless WebP, with the size stored
  // differently, so both need a test picture.
  std::size_t size = WebPEncodeRGBA(p.rgba.data(), p.width, p.height, p.width * 4, 80, &data);
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

// The write callback for giflib. The library takes a return value other than the requested size as
// a failed write. UserData is the string that was passed to EGifOpen.
int appendTo(GifFileType* file, const GifByteType* data, int size) {
  static_cast<std::string*>(file->UserData)->append(reinterpret_cast<const char*>(data), std::size_t(size));
  return size;
}

// A GIF of the given screen size whose one frame covers the left half: colour 1 (red) above,
// colour 2 (the transparent index) below; the right half is outside the frame.
std::string gif(int width, int height) {
  std::string out;
  // The file keeps a pointer to `out` and appends to it on each write, so the string must live
  // until the file is closed.
  GifFileType* file = EGifOpen(&out, appendTo, nullptr);
  GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  // Giflib makes a colour map only for a power of two, hence four colours although the picture
  // uses two indexes.
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EXPECT_EQ(EGifPutScreenDesc(file, width, height, 2, 0, map), GIF_OK);
  GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, 2};
  GifByteType extension[4];
  std::size_t n = EGifGCBToExtension(&control, extension);
  // The control block applies to the image that follows it, so it has to be written before the
  // image descriptor or the transparent index would not take effect.
  EXPECT_EQ(EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), extension), GIF_OK);
  const int frameWidth = width / 2;
  EXPECT_EQ(EGifPutImageDesc(file, 0, 0, frameWidth, height, false, nullptr), GIF_OK);
  std::vector<GifPixelType> line(static_cast<std::size_t>(frameWidth));
  for (int y = 0; y < height; ++y) {
    // For a height of 10, rows 0 to 4 get colour 1 and rows 5 to 9 the transparent index.
    std::fill(line.begin(), line.end(), y < height / 2 ? 1 : 2);
    EXPECT_EQ(EGifPutLine(file, line.data(), frameWidth), GIF_OK);
  }
  // Closing the file writes the trailer and frees the file object. The colour map was copied when
  // the screen descriptor was written, so this function's own map is freed separately.
  EXPECT_EQ(EGifCloseFile(file, nullptr), GIF_OK);
  GifFreeMapObject(map);
  return out;
}

void putLe(std::string& out, uint32_t value, int bytes) {
  // Writes the lowest byte first: 40 in 4 bytes becomes 28 00 00 00 in hex. The shift binds
  // tighter than the mask, so the byte is moved down first and then cut out.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// An ICO entry as a BMP: the info header (its height counting the mask), bottom-up BGRA rows
// of the picture's straight pixels, and the all-zero AND mask.
std::string bmpEntry(const Picture& p) {
  std::string out;
  // For a 16 x 16 picture the first three fields are 40, 16 and 32. With the two 2-byte fields and
  // the six zero fields below, the header comes to 12 + 4 + 24 = 40 bytes, the size it states.
  for (uint32_t field : {40u, uint32_t(p.width), uint32_t(p.height * 2)}) putLe(out, field, 4);
  putLe(out, 1, 2);
  putLe(out, 32, 2);
  for (int i = 0; i < 6; ++i) putLe(out, 0, 4);
  for (int y = p.height - 1; y >= 0; --y)
    for (int x = 0; x < p.width; ++x) {
      const unsigned char* at = &p.rgba[(std::size_t(y) * std::size_t(p.width) + std::size_t(x)) * 4];
      // Red and blue change places, as a BMP stores blue first.
      out += {char(at[2]), char(at[1]), char(at[0]), char(at[3])};
    }
  // A mask row has one bit per pixel and is padded to 4 bytes. At a width of 48 that is (48 + 31)
  // / 32 = 2 groups, or 8 bytes, so a 48 x 48 entry has a mask of 384 bytes.
  out.append(std::size_t((p.width + 31) / 32 * 4 * p.height), '\0');
  return out;
}

// An ICO file of the entries (side, data), in that order.
std::string ico(const std::vector<std::pair<int, std::string>>& entries) {
  std::string out;
  putLe(out, 0, 2);
  putLe(out, 1, 2);
  putLe(out, uint32_t(entries.size()), 2);
  // The data begins after the 6-byte header and the 16-byte directory entries. With two entries
  // the first picture starts at 6 + 32 = 38, and the second at 38 plus the size of the first.
  uint32_t offset = uint32_t(6 + 16 * entries.size());
  for (const auto& [side, data] : entries) {
    // The side has one byte per direction. A side of 256 becomes 0, which is how the ICO format
    // writes it.
    out += {char(side & 0xFF), char(side & 0xFF), 0, 0};
    putLe(out, 1, 2);
    putLe(out, 32, 2);
    putLe(out, uint32_t(data.size()), 4);
    putLe(out, offset, 4);
    offset += uint32_t(data.size());
  }
  for (const auto& entry : entries) out += entry.second;
  return out;
}

std::array<int, 4> pixel(const Picture& p, int x, int y) {
  const unsigned char* at = &p.rgba[(std::size_t(y) * std::size_t(p.width) + std::size_t(x)) * 4];
  // The channels are returned as int so that a failed comparison prints numbers and not
  // characters.
  return {at[0], at[1], at[2], at[3]};
}

// ---- decoding ----

struct Encoded {
  const char* format;
  std::string data;
  PictureSize size;
};

// Width and height differ in every entry, so a decoder that swapped them would be noticed.
std::vector<Encoded> everyFormat() {
  return {{"png", png(noise(37, 23, 1)), {37, 23}},
          {"jpeg", jpeg(noise(64, 48, 2), 90), {64, 48}},
          {"gif", gif(50, 70), {50, 70}},
          {"webp lossless", webp(noise(12, 34, 3)), {12, 34}},
          {"webp lossy", lossyWebp(noise(33, 44, 4)), {33, 44}}};
}

TEST(PictureCodec, HeaderSizeAndFullDecodeOfEveryFormat) {
  for (const Encoded& e : everyFormat()) {
    SCOPED_TRACE(e.format);
    std::optional<PictureSize> size = pictureSize(e.data);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, e.size.width);
    EXPECT_EQ(size->height, e.size.height);
    std::optional<Picture> picture = decodePicture(e.data);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, e.size.width);
    EXPECT_EQ(picture->height, e.size.height);
    // The decoded form is four bytes per pixel whatever the source format, even for JPEG, which
    // has no alpha. For the PNG that is 37 * 23 * 4 = 3404 bytes.
    EXPECT_EQ(picture->rgba.size(), std::size_t(e.size.width) * std::size_t(e.size.height) * 4);
  }
}

TEST(PictureCodec, CutDataKeepsItsHeaderSizeButDoesNotDecode) {
  for (const Encoded& e : everyFormat()) {
    SCOPED_TRACE(e.format);
    // Three quarters of the data keeps the header but loses the end of the pixels. The size can
    // then still be read, while decoding has to fail and must not return a half-filled picture.
    std::string cut = e.data.substr(0, e.data.size() * 3 / 4);
    std::optional<PictureSize> size = pictureSize(cut);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, e.size.width);
    EXPECT_FALSE(decodePicture(cut));
  }
}

TEST(PictureCodec, UnknownDataHasNoSizeAndNoPicture) {
  // The last two look right at the start: one has the first two bytes of a JPEG, the other is a
  // RIFF container that holds sound and not WebP. Its length of 16 is given because the text
  // contains zero bytes, at which a plain literal would end.
  for (std::string data : {std::string(), std::string("<html>"), std::string("\xFF\xD8 not really"),
                           std::string("RIFF\x10\0\0\0WAVEfmt ", 16)}) {
    EXPECT_FALSE(pictureSize(data)) << data;
    EXPECT_FALSE(decodePicture(data)) << data;
  }
}

TEST(PictureCodec, HeaderClaimingAHugePictureIsNotDecoded) {
  std::string huge = gif(10, 10);
  // The screen's width and height follow the 6-byte signature as two bytes each, so these four
  // bytes set both to 65535. Decoded at 4 bytes per pixel, that would take about 17 GB.
  huge.replace(6, 4, "\xFF\xFF\xFF\xFF");  // logical screen 65535 x 65535
  std::optional<PictureSize> size = pictureSize(huge);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 65535);
  EXPECT_FALSE(decodePicture(huge));
}

TEST(PictureCodec, PixelsComePremultipliedAndTransparentWhereTheGifFrameIsAbsent) {
  // Premultiplying scales each colour by alpha / 255: 200 * 128 / 255 = 100.4, 100 gives 50.2 and
  // 50 gives 25.1, hence the expected 100, 50, 25. The helper passes straight pixels to the
  // encoders, so the scaling must come from decoding.
  Picture translucent = filled(2, 2, {200, 100, 50, 128});
  std::optional<Picture> fromPng = decodePicture(png(translucent));
  ASSERT_TRUE(fromPng);
  EXPECT_EQ(pixel(*fromPng, 1, 1), (std::array<int, 4>{100, 50, 25, 128}));
  std::optional<Picture> fromWebp = decodePicture(webp(translucent));
  ASSERT_TRUE(fromWebp);
  EXPECT_EQ(pixel(*fromWebp, 0, 0), (std::array<int, 4>{100, 50, 25, 128}));

  // The frame of a 10 x 10 GIF covers columns 0 to 4. Column 8 therefore lies outside it, and row
  // 8 is in the part drawn with the transparent index.
  std::optional<Picture> fromGif = decodePicture(gif(10, 10));
  ASSERT_TRUE(fromGif);
  EXPECT_EQ(pixel(*fromGif, 1, 1), (std::array<int, 4>{255, 0, 0, 255}));  // the frame, colour 1
  EXPECT_EQ(pixel(*fromGif, 1, 8), (std::array<int, 4>{0, 0, 0, 0}));      // the transparent index
  EXPECT_EQ(pixel(*fromGif, 8, 1), (std::array<int, 4>{0, 0, 0, 0}));      // outside the frame
}

TEST(PictureCodec, ScaledJpegKeepsTheColoursOverBlack) {
  std::optional<Picture> scaled = scalePicture(filled(300, 200, {0, 0, 255, 255}), {150, 100});
  ASSERT_TRUE(scaled);
  std::optional<Picture> back = decodePicture(jpeg(*scaled, 85));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 150);
  EXPECT_EQ(back->height, 100);
  // The comparison allows some slack because JPEG is lossy. Low red together with high blue also
  // shows that the channels were not swapped.
  std::array<int, 4> blue = pixel(*back, 75, 50);
  EXPECT_LT(blue[0], 10);
  EXPECT_GT(blue[2], 245);
}

// ---- fetching and uploading ----

std::string reply(const ServedRequest& r) {
  // The reply repeats the type and length of the upload, so what a test finds in the returned blob
  // tells what the client really sent.
  nlohmann::json blob = {{"$type", "blob"},
                         {"ref", {{"$link", "bafkrei" + std::to_string(r.body.size())}}},
                         {"mimeType", r.header("Content-Type")},
                         {"size", r.body.size()}};
  return nlohmann::json{{"blob", blob}}.dump();
}

class ImageUpload : public ::testing::Test {
 protected:
  // Some tests call this again between their cases to drop the uploads recorded so far. It must
  // therefore leave the servers fully set up each time.
  void SetUp() override {
    http.reset();
    https.reset();
    http.on("pds.test", "POST", "/xrpc/com.atproto.repo.uploadBlob", [](const ServedRequest& r, Reply& out) {
      out.headers = {{"Content-Type", "application/json"}};
      out.body = reply(r);
    });
  }

  // The test server types a body without Content-Type as text/plain; an empty field reads as
  // no type at the client, so that is how these replies send none.
  void serve(const std::string& path, std::string body, std::string contentType) {
    http.on("images.test", "GET", path, [body = std::move(body), contentType](const ServedRequest&, Reply& out) {
      out.headers = {{"Content-Type", contentType}};
      out.body = body;
    });
  }

  // The picture sites and the PDS are hosts of the same server, which records the fetches too, so
  // the uploads have to be picked out by host name.
  std::vector<ServedRequest> uploads() const {
    std::vector<ServedRequest> out;
    for (const ServedRequest& r : http.requests()) {
      if (r.host == "pds.test") out.push_back(r);
    }
    return out;
  }

  std::optional<ImageUploadResult> upload(const std::string& path) {
    return fetchAndUploadImageWithDimensions(publisher, hosts, session, "http://images.test" + path);
  }

  // The references are bound when the fixture is built for a test. By then the environment has
  // created the servers.
  HttpServer& http = *web->http;
  HttpServer& https = *web->https;
  Publisher publisher{"http://pds.test"};
  // The site's budget without a gap, so that trying one icon after another takes no time.
  polite::HostGate hosts{[] {
    // The lambda is called on the spot, so the gate gets the default limits with nothing but the
    // gap changed.
    polite::HostLimits limits;
    limits.gap = {};
    return limits;
  }()};
  PDSSession session{"did:plc:feed", "feed.example.com", "access-token", "refresh-token"};
};

TEST_F(ImageUpload, TheBytesDecideTheTypeAndOnlySmallJpegAndPngGoUpUnchanged) {
  // The served type and the expected upload type are separate fields because they disagree on
  // purpose in several rows.
  struct Case {
    const char* path;
    std::string data;
    const char* contentType;  // as served; empty sends none
    const char* uploadedAs;
    int width;
    int height;
    bool unchanged;  // else re-encoded as JPEG
  };
  // Kept under a name because it is used twice: inside the icon file and as the expected upload
  // for that file.
  const std::string iconPng = png(filled(48, 48, {0, 128, 255, 100}));
  const Case cases[] = {
      {"/a.png", png(noise(40, 30, 5)), "image/png", "image/png", 40, 30, true},
      {"/d", jpeg(noise(30, 60, 7), 90), "", "image/jpeg", 30, 60, true},
      {"/e.png", jpeg(noise(8, 8, 8), 90), "image/png; charset=binary", "image/jpeg", 8, 8, true},
      {"/b.webp", webp(noise(20, 10, 6)), "image/webp", "image/jpeg", 20, 10, false},
      {"/c.GIF", gif(16, 8), "", "image/jpeg", 16, 8, false},
      // The largest entry of an icon: its PNG as it is, else its BMP re-encoded.
      {"/f.ico", ico({{16, bmpEntry(filled(16, 16, {255, 0, 0, 255}))}, {48, iconPng}}), "image/x-icon", "image/png",
       48, 48, true},
      {"/g.ico", ico({{16, png(filled(16, 16, {0, 0, 0, 255}))}, {64, bmpEntry(filled(64, 64, {255, 0, 0, 255}))}}),
       "text/plain", "image/jpeg", 64, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts each case with no recorded requests, so that the check for exactly one upload holds
    // for this case alone.
    SetUp();
    serve(c.path, c.data, c.contentType);
    std::optional<ImageUploadResult> result = upload(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Width, c.width);
    EXPECT_EQ(result->Height, c.height);
    EXPECT_EQ(result->Blob.Type, "blob");
    EXPECT_EQ(result->Blob.MimeType, c.uploadedAs);
    std::vector<ServedRequest> sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Content-Type"), c.uploadedAs);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-token");
    if (c.unchanged) {
      // For the icon file it is the PNG entry that goes up, not the file around it. The ico()
      // helper writes the entries in order, so that file ends with `iconPng`, which is how the
      // case is recognised here.
      EXPECT_EQ(sent[0].body, std::string_view(c.data).ends_with(iconPng) ? iconPng : c.data);
    } else {
      std::optional<PictureSize> size = pictureSize(sent[0].body);
      ASSERT_TRUE(size);
      EXPECT_EQ(size->width, c.width);
      EXPECT_EQ(size->height, c.height);
    }
  }
  // The BMP entry's colours survive the trip: red over the picture.
  std::optional<Picture> red = decodePicture(uploads()[0].body);
  // The servers were reset before each case, so the first recorded upload is that of the last row,
  // /g.ico.
  ASSERT_TRUE(red);
  EXPECT_GT(pixel(*red, 32, 32)[0], 240);
  // A BMP stores blue first, so low blue beside high red shows that the order was turned around
  // correctly.
  EXPECT_LT(pixel(*red, 32, 32)[2], 20);
}

TEST_F(ImageUpload, FetchesTheImageServersLargerRendition) {
  std::string picture = png(noise(80, 45, 13));
  // Only the 800 rendition has a handler. The test asks for the 240 address, so it can succeed
  // only if the address is changed before the fetch.
  http.on("ichef.bbci.co.uk", "GET", "/news/standard/800/a.png", [picture](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "image/png"}};
    out.body = picture;
  });
  std::optional<ImageUploadResult> result =
      fetchAndUploadImageWithDimensions(publisher, hosts, session, "http://ichef.bbci.co.uk/news/standard/240/a.png");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Width, 80);
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].body, picture);
}

TEST_F(ImageUpload, WhatDoesNotDecodeIsNoPictureWhateverItIsServedAs) {
  serve("/page.png", "<html><body>not found</body></html>", "image/png");
  serve("/page.jpg", "<html><body>not found</body></html>", "text/html; charset=utf-8");
  serve("/text.jpg", "not a picture at all", "image/jpeg");
  // A long body with a picture's type and no picture header must fail just like the short texts
  // do.
  serve("/junk.jpg", std::string(921600, 'x'), "image/jpeg");
  serve("/logo.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"/>)", "image/svg+xml");
  // The first 2000 bytes hold the header, so the size can be read, but the 64 x 64 noise pixels
  // are far from complete.
  serve("/cut.png", png(noise(64, 64, 3)).substr(0, 2000), "image/png");
  serve("/empty.ico", ico({}), "image/x-icon");
  serve("/empty.png", "", "image/png");
  http.on("images.test", "GET", "/gone.png", [](const ServedRequest&, Reply& out) { out.status = 404; });
  for (const char* path : {"/page.png", "/page.jpg", "/text.jpg", "/junk.jpg", "/logo.svg", "/cut.png", "/empty.ico",
                           "/empty.png", "/gone.png"}) {
    EXPECT_FALSE(upload(path)) << path;
  }
  // Decoding comes before uploading, so none of these replies may have reached the PDS.
  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(fetchAndUploadImageWithDimensions(publisher, hosts, session, "http://127.0.0.1:1/x.png"));

  // Takes the place of the accepting handler from SetUp. From here on the picture is fine and it
  // is the upload that fails.
  http.on("pds.test", "POST", "/xrpc/com.atproto.repo.uploadBlob", [](const ServedRequest&, Reply& out) {
    out.status = 413;
    out.body = R"({"error":"PayloadTooLarge"})";
  });
  serve("/ok.png", png(noise(4, 4, 9)), "image/png");
  EXPECT_FALSE(upload("/ok.png"));
  // The refused upload is the only one recorded in this test, so it was not tried a second time.
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(ImageUpload, LargePicturesAreShrunkToTheirUseAndTheBlobLimit) {
  struct Case {
    const char* path;
    std::string data;
    ImageUse use;
    int width;  // of the uploaded JPEG
    int height;
  };
  // Noise hardly compresses: 1300 x 1150 pixels make a PNG of 5 MB, whose JPEG is shrunk
  // once (by 0.8) to fit 1,000,000 bytes.
  const std::string fiveMegabytes = png(noise(1300, 1150, 10));
  // Makes sure that the picture is as large as the case below assumes, since it would prove
  // nothing about shrinking if the noise compressed well.
  ASSERT_GT(fiveMegabytes.size(), 5000000u);
  // The expected sizes follow from the factors: 1300 x 1150 times 0.8 is 1040 x 920. A side of
  // 3000 is brought to 2000 for a card, so 1500 becomes 1000, and 1500 is brought to 1000 for an
  // avatar, so 1200 becomes 800. The 300 x 300 picture is not enlarged.
  const Case cases[] = {
      {"/five.png", fiveMegabytes, ImageUse::CardThumbnail, 1040, 920},
      // A plain picture fits at once, at the use's largest side.
      {"/wide.png", png(filled(3000, 1500, {0, 0, 255, 255})), ImageUse::CardThumbnail, 2000, 1000},
      {"/avatar.png", png(filled(1500, 1200, {0, 0, 255, 255})), ImageUse::Avatar, 1000, 800},
      {"/small-avatar.webp", webp(filled(300, 300, {0, 0, 255, 255})), ImageUse::Avatar, 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetUp();
    // The WebP is served as a PNG as well, which makes no difference because the bytes decide.
    serve(c.path, c.data, "image/png");
    std::optional<ImageUploadResult> result =
        fetchAndUploadImageWithDimensions(publisher, hosts, session, std::string("http://images.test") + c.path, c.use);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Width, c.width);
    EXPECT_EQ(result->Height, c.height);
    EXPECT_EQ(result->Blob.MimeType, "image/jpeg");
    std::vector<ServedRequest> sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    // The limit applies to the encoded bytes that are sent, whatever the size of the source.
    EXPECT_LE(sent[0].body.size(), 1000000u);
    std::optional<PictureSize> uploaded = pictureSize(sent[0].body);
    ASSERT_TRUE(uploaded);
    EXPECT_TRUE(sent[0].body.starts_with("\xFF\xD8"));
    EXPECT_EQ(uploaded->width, c.width);
    EXPECT_EQ(uploaded->height, c.height);
  }
}

TEST_F(ImageUpload, PictureBeyondTheReadLimitIsCutAndGivesNoPicture) {
  std::string huge = png(noise(2600, 2400, 12));
  // The picture must exceed the limit for the test to mean anything. Three random bytes for each
  // of 2600 x 2400 pixels come to about 18.7 MB; if the limit is raised above that, a larger
  // picture is needed.
  ASSERT_GT(huge.size(), kMaxImageRead);
  serve("/huge.png", huge, "image/png");
  EXPECT_FALSE(upload("/huge.png"));
  EXPECT_TRUE(uploads().empty());
}

TEST(UpgradeImageURL, AsksTheImageServerForTheLargerRendition) {
  // Renditions 240 and 480 of that one image host are replaced by 800. A rendition of 976 stays as
  // it is, and so does the same path on another host.
  const std::pair<const char*, const char*> cases[] = {
      {"https://ichef.bbci.co.uk/news/standard/240/cpsprodpb/a.jpg",
       "https://ichef.bbci.co.uk/news/standard/800/cpsprodpb/a.jpg"},
      {"https://ichef.bbci.co.uk/news/standard/480/b.jpg", "https://ichef.bbci.co.uk/news/standard/800/b.jpg"},
      // the first of each, in that order
      {"https://ichef.bbci.co.uk/standard/240/standard/480/standard/240/c.jpg",
       "https://ichef.bbci.co.uk/standard/800/standard/800/standard/240/c.jpg"},
      {"https://ichef.bbci.co.uk/ace/standard/976/d.jpg", "https://ichef.bbci.co.uk/ace/standard/976/d.jpg"},
      {"https://images.example.com/standard/240/e.jpg", "https://images.example.com/standard/240/e.jpg"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(upgradeImageURL(in), out);
}

// ---- favicons ----

TEST(ChooseFaviconURL, ScoresNameTypeAndSizeAndPassesOverSmallSharedAndOddlyShapedIcons) {
  struct Case {
    const char* name;
    // The fields of an icon are given as address, type, width and height, where 0 stands for an
    // unknown size. An unknown size does not rule an icon out, unlike a known small one.
    std::vector<Icon> icons;
    const char* chosen;
  };
  // The shape cases fix the limit at a ratio of 1.5 either way: 150 x 100 is accepted, 151 x 100
  // is too wide, and 66 x 100 is too tall, as 100 / 66 is about 1.52.
  const Case cases[] = {
      {"png beats ico",
       {{"https://s/favicon.ico", "image/x-icon", 0, 0}, {"https://s/apple-touch-icon.png", "image/png", 180, 180}},
       "https://s/apple-touch-icon.png"},
      {"equal scores keep the earlier",
       {{"https://s/icon-a.png", "image/png", 64, 64}, {"https://s/icon-b.png", "image/png", 512, 512}},
       "https://s/icon-a.png"},
      {"size 64 to 512 beats other known sizes",
       {{"https://s/icon-1024.png", "image/png", 1024, 1024}, {"https://s/icon-96.png", "image/png", 96, 96}},
       "https://s/icon-96.png"},
      {"an .ico URL counts like its type", {{"https://s/a.png", "", 0, 0}, {"https://s/site.ICO", "", 0, 0}},
       "https://s/site.ICO"},
      {"jpeg scores 10", {{"https://s/a", "image/gif", 0, 0}, {"https://s/b", "image/jpeg", 0, 0}}, "https://s/b"},
      {"share pictures are passed over",
       {{"https://s/og-image-icon.png", "image/png", 200, 200},
        {"https://s/OpenGraph/icon.png", "image/png", 200, 200},
        {"https://s/twitter-icon.png", "image/png", 200, 200},
        {"https://s/logo.png", "image/png", 0, 0}},
       "https://s/logo.png"},
      {"nothing scores: the first that is no og image, even a share picture",
       {{"https://s/og-image-icon.png", "image/png", 200, 200},
        {"https://s/OpenGraph/icon.png", "image/png", 200, 200},
        {"https://s/logo.gif", "image/gif", 0, 0}},
       "https://s/OpenGraph/icon.png"},
      {"too wide or too tall", {{"https://s/icon-wide.png", "image/png", 151, 100},
                                {"https://s/icon-tall.png", "image/png", 66, 100},
                                {"https://s/icon-ok.png", "image/png", 150, 100}},
       "https://s/icon-ok.png"},
      {"nothing scores: first that is no og image",
       {{"https://s/og_image.png", "", 16, 16}, {"https://s/x16.png", "image/png", 16, 16},
        {"https://s/x31.png", "image/png", 31, 31}},
       "https://s/x16.png"},
      {"score 0 does not win", {{"https://s/og-image.png", "", 0, 0}, {"https://s/logo", "", 0, 0}}, "https://s/logo"},
      {"only og images", {{"https://s/og-image.png", "image/png", 0, 0}}, ""},
      {"no icons", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseFaviconURL(c.icons), c.chosen) << c.name;
}

class Favicons : public ImageUpload {
 protected:
  // A site of the HTTPS server: its home page and the files it serves; others answer 404.
  void site(const std::string& host, std::string page, std::map<std::string, std::pair<std::string, std::string>> files) {
    // One handler answers for the whole host and owns the page and the files, so it keeps working
    // after the strings passed to site() are gone.
    https.onHost(host, [page = std::move(page), files = std::move(files)](const ServedRequest& r, Reply& out) {
      if (r.path == "/") {
        out.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        out.body = page;
      } else if (auto file = files.find(r.path); file != files.end()) {
        out.headers = {{"Content-Type", file->second.first}};
        out.body = file->second.second;
      } else {
        // The 404 reply carries an HTML body, so code that looked at the body and not at the
        // status would take it for content.
        out.status = 404;
        out.headers = {{"Content-Type", "text/html"}};
        out.body = "<h1>Not Found</h1>";
      }
    });
  }

  // The paths come in the order of the requests, so tests can check which icons were tried, in
  // what sequence, and which were left alone.
  std::vector<std::string> pathsAsked(const std::string& host) const {
    std::vector<std::string> out;
    for (const ServedRequest& r : https.requests()) {
      if (r.host == host) out.push_back(r.path);
    }
    return out;
  }
};

TEST_F(Favicons, FetchFaviconPicksByScoreFromTheServedPage) {
  site("touch.test",
       R"(<html><head><link rel="apple-touch-icon" sizes="180x180" href="/apple-touch-icon.png">
          <link rel="shortcut icon" href="favicon.ico"></head><body></body></html>)",
       {});
  // The declared icon is below the useful size, but it is returned all the same because nothing
  // better is offered.
  site("small.test", R"(<link rel=icon type="image/png" sizes="16x16" href="/f16.png">)", {});
  // At 1200 x 630 the ratio is about 1.9, so the declared icon is passed over. The /favicon.ico
  // that replaces it is looked up on banner.test itself, not on the host named by the base
  // element.
  site("banner.test",
       R"(<html><head><base href="https://cdn.banner.test/assets/">
          <link rel="icon" sizes="1200x630" href="icon-banner.png"></head></html>)",
       {{"/favicon.ico", {"image/vnd.microsoft.icon", "ICO"}}});
  site("bare.test", "<html><head><title>No icons</title></head></html>", {});
  https.onHost("down.test", [](const ServedRequest&, Reply& out) { out.status = 500; });

  // The site may be given as a bare host name, which is then asked over HTTPS, or as a full
  // address as in the next call.
  EXPECT_EQ(FetchFavicon(publisher, hosts, "touch.test"), "https://touch.test/apple-touch-icon.png");
  EXPECT_EQ(FetchFavicon(publisher, hosts, "https://small.test/"), "https://small.test/f16.png");
  EXPECT_EQ(FetchFavicon(publisher, hosts, "banner.test"), "https://banner.test/favicon.ico");
  EXPECT_EQ(FetchFavicon(publisher, hosts, "bare.test"), "http://favicons.test/s2/favicons?domain=bare.test&sz=128");
  EXPECT_EQ(FetchFavicon(publisher, hosts, "down.test"), "http://favicons.test/s2/favicons?domain=down.test&sz=128");
  EXPECT_EQ(FetchFavicon(publisher, hosts, "http://127.0.0.1:1/"),
            "http://favicons.test/s2/favicons?domain=127.0.0.1:1&sz=128");
  // Without a usable host there is nothing to ask the service about either, so the result is empty
  // and not a service address.
  EXPECT_EQ(FetchFavicon(publisher, hosts, ""), "");
  EXPECT_EQ(FetchFavicon(publisher, hosts, "https://bad host/"), "");
  // The banner's site answered for /favicon.ico; the bare site's 404 page did not count.
  EXPECT_EQ(pathsAsked("bare.test"), (std::vector<std::string>{"/", "/favicon.ico"}));
}

TEST(DeclaredIcons, AreResolvedTypedAndSizedInDocumentOrder) {
  std::vector<Icon> icons = declaredIcons(
      R"(<link rel="stylesheet" href="/s.css"><link rel="ICON" href="//cdn.test/a.PNG?v=2" sizes="16x16 48x48">
         <link rel="apple-touch-icon-precomposed" href="../t.jpg" sizes="any">
         <link rel="mask-icon" href="/m.svg"><link rel="icon" href="data:image/png;base64,AAAA">
         <link rel="icon" type="image/GIF" href="/g"><link rel="shortcut icon" href="/g">)",
      "https://site.test/blog/post/");
  // Seven links give three icons: the stylesheet, the mask icon and the data: address are left
  // out, and the repeated /g is listed once.
  ASSERT_EQ(icons.size(), 3u);
  // An address that begins with two slashes takes the scheme of the page.
  EXPECT_EQ(icons[0].url, "https://cdn.test/a.PNG?v=2");
  // No type is declared, so it comes from the file extension, whatever its case and despite the
  // query after it.
  EXPECT_EQ(icons[0].mimeType, "image/png");
  // Of the listed sizes 16x16 and 48x48 the larger one counts.
  EXPECT_EQ(icons[0].width, 48);
  EXPECT_EQ(icons[0].height, 48);
  // From /blog/post/ the two dots lead up to /blog/.
  EXPECT_EQ(icons[1].url, "https://site.test/blog/t.jpg");
  EXPECT_EQ(icons[1].mimeType, "image/jpeg");
  // The size "any" is not a number of pixels and is kept as 0, the value for unknown.
  EXPECT_EQ(icons[1].width, 0);
  EXPECT_EQ(icons[2].url, "https://site.test/g");
  EXPECT_EQ(icons[2].mimeType, "image/gif");
}

TEST_F(Favicons, FetchFaviconBytesTriesPngAndJpegIconsFirstTheLastListedFirst) {
  const std::string picture = png(noise(64, 64, 20));
  site("many.test",
       R"(<link rel=icon href=/a.ico sizes=32x32><link rel=icon href=/b.png sizes=64x64>
          <link rel=icon href=/c.jpg sizes=128x128><link rel=icon href=/d.png sizes=16x16>
          <link rel=icon href=/e.png>)",
       {{"/a.ico", {"image/x-icon", "ICO"}}, {"/b.png", {"image/png", picture}}, {"/favicon.ico", {"", "ICO"}}});

  common::Result<IconBytes> icon = FetchFaviconBytes(hosts, "many.test");
  ASSERT_TRUE(icon) << icon.error().message;
  EXPECT_EQ(icon->data, picture);
  EXPECT_EQ(icon->mimeType, "image/png");
  EXPECT_EQ(icon->url, "https://many.test/b.png");
  // /c.jpg is the last listed PNG or JPEG of a fitting known size, so it is tried first and
  // answers 404. /b.png then succeeds, which ends the search before /a.ico. The 16 x 16 icon and
  // /e.png, which has no size, are not asked for.
  EXPECT_EQ(pathsAsked("many.test"), (std::vector<std::string>{"/", "/c.jpg", "/b.png"}));
}

TEST_F(Favicons, IconsThatAreNoPictureGiveWayToTheNextThenToTheService) {
  const std::string inner = png(filled(48, 48, {0, 128, 255, 100}));
  const std::string served = png(noise(32, 32, 21));
  // An SVG (no rasteriser here), a page served as a PNG, then an icon file with a PNG inside.
  site("mixed.test",
       R"(<link rel=icon href=/i.ico sizes=48x48><link rel=icon href=/page.png sizes=64x64>
          <link rel=icon href=/logo.svg type="image/png" sizes=64x64>)",
       {{"/logo.svg", {"image/svg+xml", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)"}},
        {"/page.png", {"image/png", "<html>Not here</html>"}},
        {"/i.ico", {"image/vnd.microsoft.icon", ico({{16, bmpEntry(filled(16, 16, {1, 2, 3, 255}))}, {48, inner}})}}});
  common::Result<IconBytes> mixed = FetchFaviconBytes(hosts, "mixed.test");
  ASSERT_TRUE(mixed) << mixed.error().message;
  // The result is the 48 x 48 PNG taken out of the icon file, not the file itself.
  EXPECT_EQ(mixed->data, inner);
  EXPECT_EQ(mixed->mimeType, "image/png");
  // The declared type decides the order: /logo.svg claims to be a PNG and is tried among those,
  // last listed first, while the .ico has to wait. Whether an icon is accepted depends on its
  // bytes.
  EXPECT_EQ(pathsAsked("mixed.test"), (std::vector<std::string>{"/", "/logo.svg", "/page.png", "/i.ico"}));

  // Icons that fail, answer empty or are no picture, and icons of unknown size, lead to the service.
  site("broken.test", R"(<link rel=icon href=/x.png sizes=64x64><link rel=icon href=/y.png sizes=64x64>
                         <link rel=icon href=/z.png>)",
       {{"/y.png", {"image/png", ""}}, {"/z.png", {"image/png", served}}});
  // The service labels its picture as HTML, yet the result below is typed image/png, so the type
  // is taken from the bytes here too.
  http.on("favicons.test", "GET", "/s2/favicons", [served](const ServedRequest&, Reply& out) {
    out.headers = {{"Content-Type", "text/html"}};
    out.body = served;
  });
  common::Result<IconBytes> broken = FetchFaviconBytes(hosts, "broken.test");
  ASSERT_TRUE(broken) << broken.error().message;
  EXPECT_EQ(broken->data, served);
  EXPECT_EQ(broken->mimeType, "image/png");
  EXPECT_EQ(broken->url, "http://favicons.test/s2/favicons?domain=broken.test&sz=128");
  // /z.png would have returned the very same picture, so this list and the address above are what
  // show that it came from the service.
  EXPECT_EQ(pathsAsked("broken.test"), (std::vector<std::string>{"/", "/y.png", "/x.png"}));

  // A site that cannot be reached is no error by itself. The service is asked for it with the port
  // kept in the name, and it still has its working handler here.
  common::Result<IconBytes> unreachable = FetchFaviconBytes(hosts, "http://127.0.0.1:1");
  ASSERT_TRUE(unreachable) << unreachable.error().message;
  EXPECT_EQ(unreachable->url, "http://favicons.test/s2/favicons?domain=127.0.0.1:1&sz=128");

  // Replaces the service's handler. Nothing comes after the service, so from here on its failures
  // are the result of the whole call.
  http.on("favicons.test", "GET", "/s2/favicons", [](const ServedRequest&, Reply& out) { out.body = "no picture"; });
  common::Result<IconBytes> unusable = FetchFaviconBytes(hosts, "broken.test");
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().message, "favicon service: not a picture");

  http.on("favicons.test", "GET", "/s2/favicons", [](const ServedRequest&, Reply& out) { out.status = 404; });
  common::Result<IconBytes> nothing = FetchFaviconBytes(hosts, "broken.test");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "HTTP 404");

  common::Result<IconBytes> bad = FetchFaviconBytes(hosts, "https://bad host");
  ASSERT_FALSE(bad);
  // An address that cannot be parsed fails at once, with the offending host in the message and no
  // turn to the service.
  EXPECT_NE(bad.error().message.find("bad host"), std::string::npos);
}

// Pictures and icons that pages name on internal addresses are never fetched: the post or
// the account goes without them, or with the favicon service's icon.
TEST_F(Favicons, PicturesAndIconsOnInternalAddressesAreNeverFetched) {
  // Listens on an address of its own and counts the connections made to it.
  support::Canary internal({"127.0.0.2"});  // beyond the tests' HTTP_ALLOW_ADDRESSES
  const std::string at = "http://127.0.0.2:" + std::to_string(internal.port());
  EXPECT_FALSE(fetchAndUploadImageWithDimensions(publisher, hosts, session, at + "/item.png"));
  EXPECT_TRUE(uploads().empty());

  site("inside.test", "<link rel=icon href=" + at + "/icon.png sizes=64x64>", {});
  const std::string service = png(noise(16, 16, 22));
  http.on("favicons.test", "GET", "/s2/favicons", [service](const ServedRequest&, Reply& out) { out.body = service; });
  common::Result<IconBytes> icon = FetchFaviconBytes(hosts, "inside.test");
  ASSERT_TRUE(icon) << icon.error().message;
  EXPECT_EQ(icon->data, service);
  // Counting connections and not requests shows that the address was turned down before anything
  // was opened, not after a reply had been read.
  EXPECT_EQ(internal.connections(), 0);
}

TEST(IsFaviconService, IsTheConfiguredServiceOriginExactly) {
  EXPECT_TRUE(isFaviconService("http://favicons.test/s2/favicons?domain=a.test&sz=128"));
  EXPECT_TRUE(isFaviconService("http://favicons.test/other"));
  // Each of these differs from the configured origin in one respect: the scheme, the port, a
  // longer host name, a subdomain, a missing scheme, or no text at all. The path plays no part, as
  // the second accepted address above shows.
  for (const char* other : {"https://favicons.test/s2/favicons", "http://favicons.test:8080/s2/favicons",
                            "http://favicons.test.example/s2/favicons", "http://x.favicons.test/", "favicons.test", ""})
    EXPECT_FALSE(isFaviconService(other)) << other;
}

TEST_F(Favicons, FetchIconBytesTypesTheReplyOrFails) {
  http.onHost("icons.test", [](const ServedRequest& r, Reply& out) {
    out.headers = {{"Content-Type", r.path == "/typed" ? "image/svg+xml" : ""}};
    // The body is sent along with the 503, so the failure has to come from the status.
    if (r.path == "/missing.ico") out.status = 503;
    out.body = "bytes of " + r.path;
  });
  const common::http::Client plain;
  const polite::PoliteClient client{plain, hosts};
  // The type sent by the server wins. Without one, a path ending in lower-case .ico gives
  // image/x-icon and others give image/png, even .ICO. The bodies are plain text, so this function
  // does not check that the bytes are a picture.
  const std::pair<const char*, const char*> typed[] = {
      {"/typed", "image/svg+xml"}, {"/plain.ico", "image/x-icon"}, {"/plain.ICO", "image/png"}, {"/plain", "image/png"}};
  for (const auto& [path, type] : typed) {
    common::Result<IconBytes> icon = fetchIconBytes(client, std::string("http://icons.test") + path);
    ASSERT_TRUE(icon) << path;
    EXPECT_EQ(icon->data, std::string("bytes of ") + path);
    EXPECT_EQ(icon->mimeType, type) << path;
  }
  common::Result<IconBytes> failed = fetchIconBytes(client, "http://icons.test/missing.ico");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "HTTP 503");
  EXPECT_FALSE(fetchIconBytes(client, "http://127.0.0.1:1/favicon.ico"));
}

}  // namespace
}  // namespace publish
