/*
 * Tests short links from code generation to the recorded click, against a test database and a
 * listener on the loopback address. Links are made through CreateShortURL or GetShortURLForPost,
 * or inserted directly when a test needs rows those would not make. Requests go over a raw socket
 * to web::handleRedirect, which shares the fixture's crawler and database. Clicks are stored apart
 * from the reply, so tests poll the database before reading them.
 */
#include "publish/shortener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json_writer.h"
#include "common/settings.h"
#include "node/crawler.h"
#include "support/database.h"
#include "http/listener.h"
#include "web/short_link_redirect.h"

namespace publish {
namespace {

// Base64 '_' becomes 'y' and '-' becomes 'x', so "mb_wVg" gives "mbywVg" and "n-XWRa" gives
// "nxXWRa". Codes are thus letters and digits only.
TEST(ShortCode, FirstSixUrlSafeBase64CharactersWithDashAndUnderscoreReplaced) {
  // Their digests' Base64 begin "Lc4KTF", "mb_wVg" and "n-XWRa".
  EXPECT_EQ(generateShortCode("https://example.com/a"), "Lc4KTF");
  EXPECT_EQ(generateShortCode("https://example.com/post/3"), "mbywVg");
  EXPECT_EQ(generateShortCode("https://example.com/post/35"), "nxXWRa");
}

// A missing item id and an empty feed URL drop their keys, but a click count of 0 is still
// written.
TEST(ShortURLJson, LeavesOutAbsentItemAndEmptyFeed) {
  auto json = [](const ShortURL& s) {
    common::json::Writer w;
    w.value(s);
    return std::move(w).finish();
  };
  ShortURL s{.Code = "abc", .OriginalURL = "https://e.com/?a=1&b", .CreatedAt = common::Time::FromUnix(0).InUtc()};
  EXPECT_EQ(json(s),
            "{\"code\":\"abc\",\"original_url\":\"https://e.com/?a=1\\u0026b\","
            "\"created_at\":\"1970-01-01T00:00:00Z\",\"click_count\":0}\n");
  s.ItemID = 7;
  s.FeedURL = "e.com/feed";
  s.ClickCount = 3;
  EXPECT_EQ(json(s),
            "{\"code\":\"abc\",\"original_url\":\"https://e.com/?a=1\\u0026b\",\"item_id\":7,"
            "\"feed_url\":\"e.com/feed\",\"created_at\":\"1970-01-01T00:00:00Z\",\"click_count\":3}\n");
}

// Waits until the condition holds, for at most ten seconds.
template <class F>
bool eventually(F condition) {
  // The condition is tried before the first sleep, so a state already reached costs no wait. The
  // last call after the loop covers a change during the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The first 8 digest bytes become 16 hex digits. Each snprintf writes two digits and a terminator,
// which the next one overwrites; the last terminator lands in hex[16].
std::string sha256Hex16(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// A reply as read from the socket, with the client side's port of its connection.
struct RawReply {
  std::string text;
  int localPort = 0;

  // In "HTTP/1.1 302" the code starts at offset 9 and ends at 12. A shorter reply gives 0, which
  // matches no expected status.
  int status() const { return text.size() < 12 ? 0 : std::stoi(text.substr(9, 3)); }
  std::string body() const { return text.substr(text.find("\r\n\r\n") + 4); }
  // The line breaks on both sides make this match a whole header line, not part of a longer one.
  // Letter case counts.
  bool hasHeader(const std::string& line) const { return text.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// One request written byte for byte over a connection of its own; the server closes it.
RawReply rawRequest(int port, const std::string& path, const std::string& extraHeaders) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RawReply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect failed";
    return reply;
  }
  timeval limit{.tv_sec = 10, .tv_usec = 0};  // a reply that never comes fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Reuses addr, now for the local end. The system picks this port on connect, and it must be read
  // before the socket is closed.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  reply.localPort = ntohs(addr.sin_port);
  // "Connection: close" makes the server end the connection after its reply, which is what ends
  // the read loop below. The extra headers must each bring their own line break.
  std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: url.example.com\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  (void)::send(fd, request.data(), request.size(), 0);
  char buf[4096];
  // Stops at 0, when the server has closed, and at -1, on an error or when the time limit runs
  // out.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.text.append(buf, size_t(n));
  ::close(fd);
  if (reply.text.size() < 12) ADD_FAILURE() << "no reply";
  return reply;
}

// Standard output sent to a file while it lives, so a test can read what was logged.
class CapturedStdout {
 public:
  // Redirects descriptor 1 itself, so output from other threads, such as the listener's, is
  // captured as well. The process id in the name keeps test processes running side by side apart.
  CapturedStdout() : path_(::testing::TempDir() + "stdout-" + std::to_string(::getpid())) {
    // Text already buffered belongs to the old output and has to leave before the switch.
    std::fflush(stdout);
    saved_ = ::dup(1);
    std::FILE* f = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), 1);
    // Descriptor 1 is a duplicate by now and keeps the file open.
    std::fclose(f);
  }
  ~CapturedStdout() {
    // Captured text still in the buffer must reach the file before descriptor 1 is put back, or it
    // would show up on the real output.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    std::remove(path_.c_str());
  }
  std::string text() const {
    // Without this flush, lines already logged could still be in the buffer and missing from the
    // file.
    std::fflush(stdout);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class ShortLinks : public support::DatabaseTest {
 protected:
  void SetUp() override {
    // The tests count rows over whole tables, so rows from an earlier test would spoil them.
    TruncateAll();
    router_.handle("/", [this](const common::Request& req, common::Response& res) { web::handleRedirect(c, req, res); });
    // Port 0 lets the system choose a free port, which start returns and the requests use.
    auto bound = listener_.start("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().message;
    port_ = *bound;
  }

  // Writes the row directly, past code generation and the scheme check, so a test can occupy a
  // code or store a link that would be refused today.
  void addRow(const std::string& code, const std::string& url) {
    auto r = db->Exec("INSERT INTO short_urls (code, original_url) VALUES ($1, $2)", code, url);
    ASSERT_TRUE(r) << r.error().message;
  }
  int64_t count(const std::string& sql) {
    // A failed query leaves -1, which can't pass for an empty table.
    int64_t n = -1;
    auto r = db->QueryRow(sql).Scan(&n);
    EXPECT_TRUE(r) << r.error().message;
    return n;
  }
  // Inserts an item and returns the id the database gave it, so links can refer to items that
  // exist.
  int64_t itemID(const std::string& guid) {
    int64_t id = 0;
    auto r = db->QueryRow(
                   "INSERT INTO items (feed_url, guid, discovered_at) VALUES ('example.com/feed', $1, now()) "
                   "RETURNING id",
                   guid)
                 .Scan(&id);
    EXPECT_TRUE(r) << r.error().message;
    return id;
  }

  // Members are destroyed in reverse order: the listener goes first, then the router, and last the
  // crawler that the handler uses.
  core::Crawler c{db};
  web::Router router_;
  web::Listener listener_{router_};
  int port_ = 0;
};

TEST_F(ShortLinks, SameURLKeepsItsFirstRowAndCode) {
  const std::string url = "https://example.com/a";
  const int64_t first = itemID("g1"), second = itemID("g2");
  auto made = CreateShortURL(c, url, first, "example.com/feed");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->Code, "Lc4KTF");
  EXPECT_EQ(made->ClickCount, 0);

  // The second call names another item and feed, but the row already stored for this URL is
  // returned unchanged and no row is added.
  auto again = CreateShortURL(c, url, second, "other.example.com/feed");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Code, "Lc4KTF");
  EXPECT_EQ(again->ItemID, first);
  EXPECT_EQ(again->FeedURL, "example.com/feed");
  EXPECT_EQ(again->CreatedAt, made->CreatedAt);
  EXPECT_EQ(count("SELECT count(*) FROM short_urls"), 1);

  auto bare = CreateShortURL(c, "https://example.com/b", std::nullopt, "");
  ASSERT_TRUE(bare) << bare.error().message;
  auto read = GetShortURL(c, bare->Code);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->ItemID, std::nullopt);
  EXPECT_EQ(read->FeedURL, "");
  // Reading back an empty feed URL can't tell NULL from an empty string, so the columns are
  // checked directly.
  EXPECT_EQ(count("SELECT count(*) FROM short_urls WHERE feed_url IS NULL AND item_id IS NULL"), 1);
  EXPECT_FALSE(GetShortURL(c, "nothere"));
}

// When another URL holds the base code, a number from 1 up is appended until a code is free:
// "Lc4KTF1", or "nxXWRa2" when both the base and 1 are taken.
TEST_F(ShortLinks, TakenBaseCodeGetsTheNextFreeNumber) {
  const std::string url = "https://example.com/a";
  addRow("Lc4KTF", "https://elsewhere.example/1");
  auto one = CreateShortURL(c, url, std::nullopt, "");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->Code, "Lc4KTF1");

  addRow("nxXWRa", "https://elsewhere.example/2");
  addRow("nxXWRa1", "https://elsewhere.example/3");
  auto two = CreateShortURL(c, "https://example.com/post/35", std::nullopt, "");
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->Code, "nxXWRa2");
}

TEST_F(ShortLinks, AllHundredCandidatesTakenFails) {
  // Fills the base code and the suffixes 1 to 99, all for other URLs. The error that comes back
  // has to name the primary key, showing that the code was the cause.
  auto r = db->Exec(
      "INSERT INTO short_urls (code, original_url) SELECT 'Lc4KTF' || CASE WHEN n = 0 THEN '' ELSE n::text END, "
      "'https://elsewhere.example/' || n FROM generate_series(0, 99) AS n");
  ASSERT_TRUE(r) << r.error().message;
  auto made = CreateShortURL(c, "https://example.com/a", std::nullopt, "");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message.starts_with("failed to create short URL: ")) << made.error().message;
  EXPECT_NE(made.error().message.find("short_urls_pkey"), std::string::npos) << made.error().message;
}

TEST_F(ShortLinks, PostURLIsOnTheShortLinkHost) {
  auto url = GetShortURLForPost(c, "https://example.com/a", std::nullopt, "");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(*url, "https://" + common::Settings::Get().shortLinkHost + "/Lc4KTF");
}

TEST_F(ShortLinks, EmptyOrUnknownCodeIsNotFound) {
  addRow("abc", "https://example.com/a");
  // The root path has an empty code, and "/abc/" isn't the stored "abc": a trailing slash is not
  // stripped.
  for (const char* path : {"/", "/nothere", "/abc/"}) {
    RawReply reply = rawRequest(port_, path, "");
    EXPECT_EQ(reply.status(), 404) << path;
    EXPECT_EQ(reply.body(), "404 page not found\n") << path;
    EXPECT_TRUE(reply.hasHeader("Content-Type: text/plain; charset=utf-8")) << reply.text;
    EXPECT_TRUE(reply.hasHeader("X-Content-Type-Options: nosniff")) << reply.text;
  }
  EXPECT_EQ(count("SELECT count(*) FROM clicks"), 0);
}

// Only web links are shortened: any other scheme a feed gives would run (javascript:) or
// show (data:) on the service's own short-link host.
TEST_F(ShortLinks, OnlyHttpAndHttpsLinksAreShortened) {
  const std::pair<std::string, bool> cases[] = {
      {"http://example.com/a", true},
      {"https://example.com/b", true},
      {"HTTPS://Example.com/c", true},
      {"javascript:alert(document.cookie)", false},
      {"JavaScript://example.com/%0Aalert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"ftp://example.com/file", false},
      {"mailto:someone@example.com", false},
      {" https://example.com/lead", false},  // not a URL as stored links are
      {"https:example.com", false},
      {"https:///path", false},
      {"example.com/relative", false},
  };
  for (const auto& [url, shortened] : cases) {
    EXPECT_EQ(IsWebLink(url), shortened) << url;
    auto made = GetShortURLForPost(c, url, std::nullopt, "");
    EXPECT_EQ(bool(made), shortened) << url;
    if (!shortened) {
      EXPECT_EQ(made.error().message, "not an http or https link, not shortened") << url;
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM short_urls"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM short_urls WHERE original_url !~* '^https?://'"), 0);
}

// A link of another scheme stored before this rule is answered as an unknown code: no
// Location, and no click is counted.
TEST_F(ShortLinks, StoredLinkOfAnotherSchemeIsNotRedirected) {
  addRow("js", "javascript:alert(1)");
  addRow("data", "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==");
  addRow("mail", "mailto:someone@example.com");
  addRow("web", "https://example.com/a");
  for (int round = 0; round < 2; ++round) {  // the second from memory, had the first filled it
    for (const char* path : {"/js", "/data", "/mail"}) {
      RawReply reply = rawRequest(port_, path, "");
      EXPECT_EQ(reply.status(), 404) << path;
      EXPECT_EQ(reply.body(), "404 page not found\n") << path;
      EXPECT_EQ(reply.text.find("Location"), std::string::npos) << reply.text;
    }
    RawReply web = rawRequest(port_, "/web", "");
    EXPECT_EQ(web.status(), 302);
    EXPECT_TRUE(web.hasHeader("Location: https://example.com/a")) << web.text;
  }
  // Two rounds of "/web" make two clicks. Waiting for both first gives the check below something
  // to look at, as clicks arrive after the replies.
  EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM clicks") == 2; }));
  EXPECT_EQ(count("SELECT count(*) FROM clicks WHERE short_code <> 'web'"), 0);
}

TEST_F(ShortLinks, RedirectRecordsClickWithFirstForwardedAddressHashed) {
  addRow("abc", "https://example.com/article?id=1");
  // 701 bytes: "a" and 350 two-byte characters, so byte 500 falls inside a character.
  std::string referrer = "a";
  for (int i = 0; i < 350; ++i) referrer += "\xC3\xA9";
  RawReply reply =
      rawRequest(port_, "/abc",
                 "X-Forwarded-For: 203.0.113.5, 10.0.0.1\r\nReferer: " + referrer + "\r\nUser-Agent: Reader/2.0\r\n");
  EXPECT_EQ(reply.status(), 302);
  EXPECT_TRUE(reply.hasHeader("Location: https://example.com/article?id=1")) << reply.text;

  ASSERT_TRUE(eventually([&] { return count("SELECT click_count FROM short_urls WHERE code = 'abc'") == 1; }));
  std::string storedReferrer, agent, hash;
  std::optional<std::string> country;
  auto r = db->QueryRow("SELECT referrer, user_agent, ip_hash, country FROM clicks WHERE short_code = 'abc'")
               .Scan(&storedReferrer, &agent, &hash, &country);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(storedReferrer, referrer.substr(0, 499));
  EXPECT_EQ(agent, "Reader/2.0");
  // The fixed value and the computed one together pin the hash: a mistake shared by the helper and
  // the handler would still miss the constant.
  EXPECT_EQ(hash, "440a628a0c975ea3");  // of "203.0.113.5" alone
  EXPECT_EQ(hash, sha256Hex16("203.0.113.5"));
  EXPECT_EQ(country, std::nullopt);
}

TEST_F(ShortLinks, WithoutForwardingTheConnectionAddressAndPortAreHashedAndEmptyHeadersAreNull) {
  addRow("abc", "https://example.com/a");
  // An empty X-Forwarded-For counts as none. Referer and User-Agent are not sent at all, and both
  // must be stored as NULL.
  RawReply reply = rawRequest(port_, "/abc", "X-Forwarded-For: \r\n");
  EXPECT_EQ(reply.status(), 302);
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM clicks") == 1; }));
  std::optional<std::string> referrer, agent;
  std::string hash;
  auto r = db->QueryRow("SELECT referrer, user_agent, ip_hash FROM clicks").Scan(&referrer, &agent, &hash);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(referrer, std::nullopt);
  EXPECT_EQ(agent, std::nullopt);
  // The hash covers address and port together, so the client's own port from getsockname is needed
  // to work it out.
  EXPECT_EQ(hash, sha256Hex16("127.0.0.1:" + std::to_string(reply.localPort)));
}

TEST_F(ShortLinks, HeadersThatAreNotUTF8AreStoredRepaired) {
  addRow("abc", "https://example.com/a");
  // The bytes E9 and FF are not valid UTF-8 here. Each is replaced by U+FFFD, three bytes, and the
  // text around it stays.
  RawReply reply = rawRequest(port_, "/abc", "Referer: https://ex\xE9mple.test/\r\nUser-Agent: Bot\xFF\r\n");
  EXPECT_EQ(reply.status(), 302);
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM clicks") == 1; }));
  std::string referrer, agent;
  ASSERT_TRUE(db->QueryRow("SELECT referrer, user_agent FROM clicks").Scan(&referrer, &agent));
  EXPECT_EQ(referrer, "https://ex\xEF\xBF\xBDmple.test/");
  EXPECT_EQ(agent, "Bot\xEF\xBF\xBD");
}

TEST_F(ShortLinks, RedirectDoesNotWaitForTheClick) {
  addRow("abc", "https://example.com/a");
  // The click insert blocks on this lock until the redirect has been read.
  auto tx = db->Begin();
  ASSERT_TRUE(tx) << tx.error().message;
  // SHARE mode holds back inserts but not reads, so the count below still runs while the click
  // waits.
  ASSERT_TRUE(tx->Exec("LOCK TABLE clicks IN SHARE MODE"));
  RawReply reply = rawRequest(port_, "/abc", "");
  EXPECT_EQ(reply.status(), 302);
  EXPECT_EQ(count("SELECT count(*) FROM clicks"), 0);
  // Ends the lock; the waiting click can now be stored and counted.
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(eventually([&] { return count("SELECT click_count FROM short_urls WHERE code = 'abc'") == 1; }));
}

TEST_F(ShortLinks, RefusedClickInsertStillRedirectsAndIsLogged) {
  addRow("abc", "https://example.com/a");
  // A trigger that refuses every click row, dropped again however the test ends.
  support::AdminExec(dbName,
                     "CREATE FUNCTION refuse_click() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$BEGIN RAISE EXCEPTION 'clicks are read-only'; END$$");
  support::AdminExec(dbName,
                     "CREATE TRIGGER refuse BEFORE INSERT ON clicks FOR EACH ROW EXECUTE FUNCTION refuse_click()");
  // Dropping the function with CASCADE takes the trigger along. Declared before the capture, this
  // object is destroyed after it, so standard output is already restored when the drop runs.
  struct DropTrigger {
    ~DropTrigger() { support::AdminExec(dbName, "DROP FUNCTION refuse_click() CASCADE"); }
  } dropTrigger;
  CapturedStdout out;
  RawReply reply = rawRequest(port_, "/abc", "");
  EXPECT_EQ(reply.status(), 302);
  EXPECT_TRUE(reply.hasHeader("Location: https://example.com/a")) << reply.text;
  // The message is logged apart from the reply. Waiting for the line break means the whole line is
  // there to compare.
  ASSERT_TRUE(eventually([&] { return out.text().find('\n') != std::string::npos; }));
  EXPECT_TRUE(out.text().starts_with("Failed to record click for abc: ")) << out.text();
  EXPECT_NE(out.text().find("clicks are read-only"), std::string::npos) << out.text();
  // A click that could not be stored must not raise the link's counter either.
  EXPECT_EQ(count("SELECT click_count FROM short_urls WHERE code = 'abc'"), 0);
}

}  // namespace
}  // namespace publish
