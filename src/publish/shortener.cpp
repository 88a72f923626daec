/*
 * Turns web links into short codes stored in the database and hands clicks on those codes to the
 * click recorder. A post's link goes through GetShortURLForPost to CreateShortURL, which reuses
 * the URL's row or derives a code from the URL's SHA-256 and inserts a new one. After an insert
 * the code is also put into the crawler's shortLinks, so the database and that lookup agree.
 * RecordClick takes a separate path: it builds a click from the request, with a hash in place of
 * the client address, and passes it to the crawler's clicks.
 */
#include "publish/shortener.h"

#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <memory>
#include <thread>

#include "http/http_reply.h"
#include "common/json_writer.h"
#include "common/service_metrics.h"
#include "common/settings.h"
#include "common/text.h"
#include "node/crawler.h"
#include "links/short_link_store.h"
#include "storage/db.h"

namespace publish {

namespace {

// Candidates after the base code: the base code followed by 1 to this number.
constexpr int kMaxSuffix = 99;
// Longest stored referrer and user agent, in bytes.
constexpr std::size_t kMaxHeaderBytes = 500;

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// The client as the click's hash sees it: the first X-Forwarded-For element as sent, else
// the connection's address and port.
std::string clientAddress(const common::Request& req) {
  std::string forwarded = req.get_header_value("X-Forwarded-For");
  if (!forwarded.empty()) return forwarded.substr(0, forwarded.find(','));
  std::string port = std::to_string(req.remote_port);
  // The port becomes part of the hashed text, so without the header two connections from one
  // address normally give different hashes. An IPv6 address is bracketed to keep its own colons
  // apart from the one before the port.
  if (req.remote_addr.find(':') != std::string::npos) return "[" + req.remote_addr + "]:" + port;
  return req.remote_addr + ":" + port;
}

// The first 8 bytes of the address's SHA-256 in lower-case hex.
std::string ipHash(std::string_view address) {
  auto digest = sha256(address);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash;
  for (int i = 0; i < 8; ++i) {
    // High half first, so byte 0x3A becomes "3a"; 8 bytes give 16 characters.
    hash += kHex[digest[i] >> 4];
    hash += kHex[digest[i] & 0xF];
  }
  return hash;
}
}  // namespace

bool IsWebLink(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = common::AsciiLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view rest = url.substr(colon + 1);
  return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
}

std::string generateShortCode(std::string_view url) {
  // The first 6 characters of the digest's URL-safe Base64, with "-" and "_" as "x" and "y":
  // the top 36 bits, 6 to a character.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789xy";
  auto digest = sha256(url);
  uint64_t bits = 0;
  // Five bytes are 40 bits; dropping the low 4 leaves the 36 needed. A digest starting 00 10 83 10
  // 51 gives the values 0 to 5, hence "ABCDEF".
  for (int i = 0; i < 5; ++i) bits = bits << 8 | digest[i];
  bits >>= 4;
  std::string code;
  for (int shift = 30; shift >= 0; shift -= 6) code += kAlphabet[(bits >> shift) & 63];
  return code;
}

common::Result<ShortURL> CreateShortURL(core::Crawler& c, std::string_view originalURL, std::optional<int64_t> itemID,
                                        std::string_view feedURL) {
  if (!IsWebLink(originalURL)) return common::fail("not an http or https link, not shortened");
  // A reused row keeps its own item and feed; this call's itemID and feedURL are then ignored.
  if (auto existing = core::shortURLFor(*c.db, originalURL)) return existing;

  const std::string base = generateShortCode(originalURL);
  std::string code;
  for (int attempt = 0; attempt <= kMaxSuffix; ++attempt) {
    code = attempt == 0 ? base : base + std::to_string(attempt);
    auto holder = core::originalURLOf(*c.db, code);
    // A free code ends the search, and so does a failed lookup; the insert is then tried with this
    // code.
    if (!holder || !*holder) break;
    // The URL's row can appear after the check above, for example from another thread; it is
    // returned rather than duplicated under a suffix.
    if (**holder == originalURL) return GetShortURL(c, code);
  }

  ShortURL created{.Code = code,
                   .OriginalURL = std::string(originalURL),
                   .ItemID = itemID,
                   .FeedURL = std::string(feedURL),
                   .CreatedAt = common::Time::Now()};
  auto inserted = core::insertShortURL(*c.db, created);
  if (!inserted) return std::unexpected(common::wrap("failed to create short URL", inserted.error()));
  // Only after the insert succeeded, so a failed one leaves no entry here for a code without a
  // row.
  c.shortLinks.put(created.Code, created.OriginalURL);
  return created;
}

common::Result<ShortURL> GetShortURL(core::Crawler& c, std::string_view code) {
  return core::shortURLWithCode(*c.db, code);
}

common::Result<std::string> GetShortURLForPost(core::Crawler& c, std::string_view originalURL,
                                               std::optional<int64_t> itemID, std::string_view feedURL) {
  auto shortURL = CreateShortURL(c, originalURL, itemID, feedURL);
  if (!shortURL) return std::unexpected(shortURL.error());
  return "https://" + common::Settings::Get().shortLinkHost + "/" + shortURL->Code;
}

void RecordClick(core::Crawler& c, std::string_view code, const common::Request& req) {
  auto text = [&](const char* name) {
    // Repair comes before the cut, so the byte limit applies to the repaired text.
    return storage::NullableString(common::CutUTF8(common::ToValidUTF8(req.get_header_value(name)), kMaxHeaderBytes));
  };
  c.clicks.record(core::Click{.code = std::string(code),
                              .at = common::Time::Now(),
                              .referrer = text("Referer"),
                              .userAgent = text("User-Agent"),
                              .ipHash = ipHash(clientAddress(req))});
}

}  // namespace publish
