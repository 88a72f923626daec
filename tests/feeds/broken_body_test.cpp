/*
 * Sends a row of broken replies to one stored feed and compares its items with a snapshot taken
 * after a good check. The server answers with raw bytes, headers included, so that the headers and
 * the body can disagree. The cases share one feed and run in order, so each starts from what the
 * ones before it left, and a good body at the end must clear the error.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "node/crawler.h"
#include "feeds/feed_check.h"
#include "feeds/feed_store.h"
#include "support/database.h"
#include "support/gzip.h"
#include "support/raw_server.h"

// A feed that keeps gaining items, checked while its server sends bodies that break off or
// are no feed at all: what was stored stays whole, and the feed says it is broken until a
// good body comes.
namespace {

constexpr int kStored = 30;
// The length is given because the bytes include zeros, and a view built from the literal alone
// would end at the first one.
constexpr std::string_view kJunk{"\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18};

// Serves as both the link and the GUID of an item, so a cut GUID would show up as an item that
// never existed.
std::string guid(int i) { return "https://gzipcut.com/post/" + std::to_string(i); }

// The feed's document with items 1..n, newest first.
std::string document(int n) {
  std::string out = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Gzip Cut</title><link>https://gzipcut.com/</link>)";
  for (int i = n; i >= 1; --i) {
    out += "<item><title>Post " + std::to_string(i) + "</title><link>" + guid(i) + "</link><guid>" + guid(i) +
           "</guid><description>About post " + std::to_string(i) + "</description></item>";
  }
  return out + "</channel></rss>";
}

std::string hexSize(size_t n) {
  // Chunk sizes are written in hexadecimal, so 255 becomes ff. The 16 digits of a 64-bit size and
  // the closing zero fit in the buffer.
  char out[20];
  std::snprintf(out, sizeof out, "%zx", n);
  return out;
}

std::string reply(std::string_view fields, std::string_view body) {
  // Each extra field must bring its own line end, since the one added after them closes the header
  // block. Without a length or chunked encoding among them, the body ends when the connection
  // does.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

class BrokenBodyTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    crawler = std::make_unique<core::Crawler>(db);
    url = "127.0.0.1:" + std::to_string(server.port()) + "/feed";
  }

  // Every stored item: its GUID and the fields a post is made of.
  std::map<std::string, std::string> stored() {
    // A missing value is written as the word NULL because concat_ws leaves NULLs out, and a lost
    // field would then look like a shorter row.
    auto rows = db->Query(
        "SELECT guid, concat_ws('|', COALESCE(title, 'NULL'), COALESCE(link, 'NULL'), COALESCE(description, 'NULL')) "
        "FROM items WHERE feed_url = $1",
        url);
    EXPECT_TRUE(rows) << rows.error().message;
    std::map<std::string, std::string> out;
    for (const storage::Row row : *rows) {
      std::string g, fields;
      EXPECT_TRUE(row.Scan(&g, &fields));
      out[g] = fields;
    }
    return out;
  }

  // Loads the feed from the database before each check, so that what the previous check stored
  // takes part. The result of CheckFeed is dropped because the tests judge the outcome by the row
  // it leaves, which is read again at the end.
  feeds::Feed check(const std::string& bytes) {
    server.answer(bytes);
    auto feed = feeds::getFeed(*db, url);
    EXPECT_TRUE(feed && *feed);
    (void)feeds::CheckFeed(*crawler, **feed);
    return **feeds::getFeed(*db, url);
  }

  support::RawServer server;
  std::unique_ptr<core::Crawler> crawler;
  std::string url;
};

TEST_F(BrokenBodyTest, NoStoredFieldIsLostAndTheFeedSaysItIsBrokenUntilAGoodBody) {
  feeds::Feed feed;
  feed.URL = url;
  feed.Type = "rss";
  feed.Status = "pass";
  feed.DiscoveredAt = common::Time::Now();
  ASSERT_TRUE(feeds::saveFeed(*db, feed));
  // A good body fills the table with 30 items, and the snapshot below is what later cases are held
  // to.
  feeds::Feed first = check(reply("", document(kStored)));
  ASSERT_EQ(first.LastError, "");
  const std::map<std::string, std::string> before = stored();
  ASSERT_EQ(before.size(), size_t(kStored));

  // The broken bodies come from a document with one item more than is stored, as when a post
  // appeared since the last check.
  const std::string next = document(kStored + 1);
  const std::string zipped = support::Gzipped(next);
  const std::string cutGuid = "<guid>" + guid(17) + "</guid>";
  const std::string midItem = next.substr(0, next.find(cutGuid) + cutGuid.size() - 10);  // inside the GUID of item 17
  const std::string fetchError = "Get \"http://" + url + "\": ";
  struct Case {
    std::string name, bytes;
    std::string error;  // the feed's last error; empty: none
  };
  // The first four replies break off and must be reported as cut. The last two arrive whole but
  // are no feed, so they give a parse error. The chunked reply has one complete chunk of half the
  // document and lacks the closing chunk of size zero.
  const std::vector<Case> cases = {
      {"gzip cut at 60 %", reply("Content-Encoding: gzip\r\n", zipped.substr(0, zipped.size() * 6 / 10)),
       fetchError + "body cut off: the compressed stream ends early"},
      // Nothing in the exchange shows this cut; the document itself does, ending inside an item.
      {"plain body cut in an item", reply("", midItem), "body cut off: the document ends inside an item"},
      {"shorter than its length", reply("Content-Length: " + std::to_string(next.size()) + "\r\n", next.substr(0, next.size() / 2)),
       fetchError + "body cut off: transfer closed with " + std::to_string(next.size() - next.size() / 2) +
           " bytes remaining to read"},
      {"chunks without the last one",
       reply("Transfer-Encoding: chunked\r\n", hexSize(next.size() / 2) + "\r\n" + next.substr(0, next.size() / 2) + "\r\n"),
       fetchError + "body cut off: transfer closed with outstanding read data remaining"},
      {"an html page", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<!DOCTYPE html><html><body>Oops</body></html>",
       "parse error: not a feed document"},
      {"binary junk", reply("", kJunk), "parse error: not a feed document"},
  };
  // Covers items 1 to 32, so item 31 does not count as a phantom if a cut body still delivers it
  // whole.
  std::set<std::string> real;
  for (int i = 1; i <= kStored + 2; ++i) real.insert(guid(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feeds::Feed after = check(c.bytes);
    EXPECT_EQ(after.LastError, c.error);
    // The type and title come from the good check and must survive, even when the reply was a web
    // page.
    EXPECT_EQ(after.Type, "rss");
    EXPECT_EQ(after.Title, "Gzip Cut");
    const std::map<std::string, std::string> now = stored();
    int kept = 0, phantoms = 0;
    // An item counts as kept when its GUID is still there and its title, link and description are
    // unchanged.
    for (const auto& [g, fields] : before) kept += now.contains(g) && now.at(g) == fields;
    for (const auto& [g, fields] : now) phantoms += !real.contains(g);
    EXPECT_EQ(kept, kStored);
    EXPECT_EQ(phantoms, 0);
    std::printf("%s: items kept %d of %d, phantom items %d, last error \"%s\"\n", c.name.c_str(), kept, kStored, phantoms,
                after.LastError.c_str());
  }

  // The good body brings items 31 and 32. The count of exactly 32 shows that both were added and
  // that nothing from the broken bodies was left behind.
  feeds::Feed good = check(reply("", document(kStored + 2)));
  EXPECT_EQ(good.LastError, "");
  EXPECT_EQ(good.Status, "pass");
  EXPECT_EQ(good.ItemCount, kStored + 2);
  EXPECT_EQ(stored().size(), size_t(kStored + 2));
}

}  // namespace
