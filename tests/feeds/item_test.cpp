/*
 * Checks how feed items are written as JSON, stored in batches, listed, marked as published and
 * cleaned up. Most tests save items through saveItems, read them back with the list functions and
 * use direct SQL to look at what the columns really hold. The pair of feed URL and GUID ties a
 * repeated item to its existing row, and the row's id ties it to publication and short links. Age
 * limits are measured with the database clock, and transaction ids of rows show which saves wrote
 * them.
 */
#include "feeds/item_store.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "node/crawler.h"
#include "support/database.h"

namespace feeds {
namespace {

using common::Time;

// Finishing consumes the writer, hence the move. The finished text ends with a newline, which the
// expected strings include.
std::string json(const Item& item) {
  common::json::Writer w;
  w.value(item);
  return std::move(w).finish();
}

// A zero time is not treated as empty: it is written as 0001-01-01T00:00:00Z. Fractions lose their
// trailing zeros, so 500000 microseconds become .5.
TEST(ItemJson, LeavesOutEmptyFieldsButAlwaysWritesThreeTimes) {
  Item bare{.FeedURL = "example.com/feed", .DiscoveredAt = Time::FromCivil(2024, 5, 6, 7, 8, 9, 500000, 0)};
  EXPECT_EQ(json(bare),
            "{\"feed_url\":\"example.com/feed\",\"pub_date\":\"0001-01-01T00:00:00Z\","
            "\"discovered_at\":\"2024-05-06T07:08:09.5Z\",\"updated_at\":\"0001-01-01T00:00:00Z\","
            "\"published_at\":\"0001-01-01T00:00:00Z\"}\n");

  Item full{.ID = 7,
            .FeedURL = "f",
            .GUID = "g",
            .Title = "<b>T</b>",
            .Link = "https://example.com/a?x=1&y=2",
            .Description = "d",
            .Content = "c",
            .Author = "a",
            .PubDate = Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0),
            .DiscoveredAt = Time::FromCivil(2024, 1, 2, 0, 0, 0, 0, 0),
            .Enclosure = Enclosure{.URL = "https://example.com/e.mp3", .Type = "audio/mpeg"},
            .ImageURLs = {"https://example.com/i.png"},
            .Tags = {"Q&A"},
            .PublishedAt = Time::FromCivil(2024, 1, 3, 0, 0, 0, 0, 0),
            .PublishedUri = "at://did:plc:x/app.bsky.feed.post/1"};
  EXPECT_EQ(json(full),
            "{\"id\":7,\"feed_url\":\"f\",\"guid\":\"g\",\"title\":\"\\u003cb\\u003eT\\u003c/b\\u003e\","
            "\"link\":\"https://example.com/a?x=1\\u0026y=2\",\"description\":\"d\",\"content\":\"c\","
            "\"author\":\"a\",\"pub_date\":\"2024-01-01T00:00:00Z\",\"discovered_at\":\"2024-01-02T00:00:00Z\","
            "\"updated_at\":\"0001-01-01T00:00:00Z\","
            "\"enclosure\":{\"url\":\"https://example.com/e.mp3\",\"type\":\"audio/mpeg\",\"length\":0},"
            "\"image_urls\":[\"https://example.com/i.png\"],\"tags\":[\"Q\\u0026A\"],"
            "\"published_at\":\"2024-01-03T00:00:00Z\",\"published_uri\":\"at://did:plc:x/app.bsky.feed.post/1\"}\n");
}

// An empty list encodes to no value, so the column becomes NULL rather than "[]". The line
// separators U+2028 and U+2029 are escaped along with the HTML characters.
TEST(StoredList, CompactHtmlSafeArrayOrNull) {
  EXPECT_EQ(EncodeStoredList({}), std::nullopt);
  EXPECT_EQ(EncodeStoredList({"Q&A", "News"}), R"(["Q\u0026A","News"])");
  EXPECT_EQ(EncodeStoredList({"<x>", "a\u2028b\u2029", "\"q\""}), R"(["\u003cx\u003e","a\u2028b\u2029","\"q\""])");
  EXPECT_EQ(DecodeStoredList(R"(["Q\u0026A", "News"])"), (std::vector<std::string>{"Q&A", "News"}));
  // Decoding is all or nothing and reports no error: ["a",null] gives an empty list, not one
  // holding just "a".
  for (const char* bad : {"", "not json", "[1,2]", "[\"a\",null]", "{\"a\":\"b\"}", "\"a\"", "[\"a\""})
    EXPECT_TRUE(DecodeStoredList(bad).empty()) << bad;
}

class ItemStoreTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    crawler = std::make_unique<core::Crawler>(db);
  }
  // The count starts at -1 so that a failed query cannot pass for an expected count of 0.
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    auto scanned = db->QueryRow(sql).Scan(&n);
    EXPECT_TRUE(scanned) << sql << ": " << scanned.error().message;
    return n;
  }
  // The database's own clock moved by an interval, so age limits are tested against it.
  Time dbTime(const std::string& interval) {
    Time t;
    // The time is fixed when this query runs. A cleanup called afterwards sees a slightly later
    // clock, so an item already past the limit stays past it.
    auto scanned = db->QueryRow("SELECT NOW() + INTERVAL '" + interval + "'").Scan(&t);
    EXPECT_TRUE(scanned) << scanned.error().message;
    return t;
  }
  // Title and link follow from the GUID, and the feed address is the one byFeed reads. Without a
  // pubDate the time stays zero, which marks an undated item.
  static Item item(const std::string& guid, Time pubDate = {}) {
    return Item{.FeedURL = "example.com/feed",
                .GUID = guid,
                .Title = "Title " + guid,
                .Link = "https://example.com/" + guid,
                .PubDate = pubDate,
                .DiscoveredAt = Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0)};
  }
  void save(const std::vector<Item>& items) {
    auto saved = saveItems(*crawler->db, items);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // Gives an empty list if the read fails, so callers assert the size before they index into it.
  std::vector<Item> byFeed(int limit = 100) {
    auto list = GetItemsByFeed(*crawler->db, "example.com/feed", limit);
    EXPECT_TRUE(list) << list.error().message;
    return list ? *list : std::vector<Item>{};
  }
  std::unique_ptr<core::Crawler> crawler;
};

// The repeated document replaces title and tags but must keep the row's id, its first discovery
// time and its publication mark. If the mark were lost, the item would count as unpublished again.
TEST_F(ItemStoreTest, StoringADocumentTwiceKeepsOneRowWithItsFirstDiscoveryAndPublication) {
  save({item("a"), item("b")});
  auto first = byFeed();
  ASSERT_EQ(first.size(), 2u);
  // Both items are undated, so their order is not relied on and the row is picked by GUID.
  const Item stored = first[0].GUID == "a" ? first[0] : first[1];
  ASSERT_TRUE(MarkItemPublished(*crawler->db, stored.ID, "at://did:plc:x/app.bsky.feed.post/1"));

  // This copy has no publication time or URI, as a freshly parsed document would not. Those empty
  // values must not overwrite the stored ones.
  Item again = item("a");
  again.DiscoveredAt = Time::FromCivil(2025, 1, 1, 0, 0, 0, 0, 0);
  again.Title = "Edited";
  again.Tags = {"new"};
  save({again, item("b")});

  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 2);
  auto second = byFeed();
  ASSERT_EQ(second.size(), 2u);
  const Item& a = second[0].GUID == "a" ? second[0] : second[1];
  EXPECT_EQ(a.ID, stored.ID);
  EXPECT_EQ(a.DiscoveredAt, Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0));
  EXPECT_EQ(a.Title, "Edited");
  EXPECT_EQ(a.Tags, std::vector<std::string>{"new"});
  EXPECT_FALSE(a.PublishedAt.IsZero());
  EXPECT_EQ(a.PublishedUri, "at://did:plc:x/app.bsky.feed.post/1");
  auto unpublished = GetUnpublishedItemCount(*crawler->db, "example.com/feed");
  ASSERT_TRUE(unpublished) << unpublished.error().message;
  // Only b is left, since a was marked before the second save.
  EXPECT_EQ(*unpublished, 1);
}

// Such items are dropped without an error, and an empty document is accepted too. The last save
// shows that a dropped item does not take its neighbours with it.
TEST_F(ItemStoreTest, ItemsWithoutGuidAreSkipped) {
  save({});
  save({item(""), item("")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
  save({item(""), item("kept")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
}

// An enclosure length of 0 is stored as NULL and read back as 0. An enclosure without a URL is
// read back as none, so the type and the length 12 of typeOnly do not return.
TEST_F(ItemStoreTest, ListsAndEnclosuresGoThroughTheirStoredForms) {
  Item tagged = item("tagged");
  tagged.Tags = {"Q&A", "News"};
  tagged.ImageURLs = {"https://example.com/1.png", "https://example.com/2.png"};
  tagged.Enclosure = Enclosure{.URL = "https://example.com/e.mp3", .Type = "audio/mpeg", .Length = 0};
  Item typeOnly = item("typeonly");
  typeOnly.Enclosure = Enclosure{.Type = "audio/mpeg", .Length = 12};
  save({tagged, typeOnly, item("plain")});

  std::string tags;
  bool lengthNull = false, imagesNull = false;
  ASSERT_TRUE(
      db->QueryRow("SELECT tags, enclosure_length IS NULL FROM items WHERE guid = 'tagged'").Scan(&tags, &lengthNull));
  EXPECT_EQ(tags, R"(["Q\u0026A","News"])");
  EXPECT_TRUE(lengthNull);
  ASSERT_TRUE(db->QueryRow("SELECT image_urls IS NULL FROM items WHERE guid = 'plain'").Scan(&imagesNull));
  EXPECT_TRUE(imagesNull);
  // Inserted directly because saving would write a well-formed list. The broken text must read as
  // no tags instead of failing the whole feed's list.
  exec("INSERT INTO items (feed_url, guid, discovered_at, tags) VALUES ('example.com/feed', 'broken', NOW(), '[1')");

  for (const Item& got : byFeed()) {
    if (got.GUID == "tagged") {
      EXPECT_EQ(got.Tags, (std::vector<std::string>{"Q&A", "News"}));
      EXPECT_EQ(got.ImageURLs, tagged.ImageURLs);
      ASSERT_TRUE(got.Enclosure);
      EXPECT_EQ(got.Enclosure->URL, "https://example.com/e.mp3");
      EXPECT_EQ(got.Enclosure->Type, "audio/mpeg");
      EXPECT_EQ(got.Enclosure->Length, 0);
    } else {
      EXPECT_FALSE(got.Enclosure) << got.GUID;  // no address, no enclosure
      EXPECT_TRUE(got.Tags.empty()) << got.GUID;
      EXPECT_TRUE(got.ImageURLs.empty()) << got.GUID;
    }
  }
}

// The same undated items lead the newest-first list and end the oldest-first one, which is where
// PostgreSQL places NULLs by default in descending and ascending order.
TEST_F(ItemStoreTest, UndatedItemsComeFirstNewestFirstAndLastOldestFirst) {
  std::vector<Item> items;
  const Time base = Time::FromCivil(2024, 3, 1, 12, 0, 0, 0, 0);
  for (int i = 0; i < 55; ++i) items.push_back(item("dated" + std::to_string(i), base.Add(std::chrono::hours(i))));
  for (int i = 0; i < 5; ++i) items.push_back(item("undated" + std::to_string(i)));
  save(items);

  auto newest = byFeed(50);
  ASSERT_EQ(newest.size(), 50u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(newest[size_t(i)].PubDate.IsZero()) << i;
  // The five undated items take indexes 0 to 4. Index 5 is then dated54, the newest, and index 49
  // is dated10, so the limit of 50 cuts off dated9 and older.
  for (int i = 5; i < 50; ++i) EXPECT_EQ(newest[size_t(i)].GUID, "dated" + std::to_string(59 - i)) << i;

  auto oldest = GetUnpublishedItems(*crawler->db, "example.com/feed", 60);
  ASSERT_TRUE(oldest) << oldest.error().message;
  ASSERT_EQ(oldest->size(), 60u);
  EXPECT_EQ((*oldest)[0].GUID, "dated0");
  EXPECT_EQ((*oldest)[54].GUID, "dated54");
  for (size_t i = 55; i < 60; ++i) EXPECT_TRUE((*oldest)[i].PubDate.IsZero()) << i;

  // With dated0 published, the oldest unpublished item is dated1, and 59 of the 60 remain.
  ASSERT_TRUE(MarkItemPublished(*crawler->db, (*oldest)[0].ID, "at://x"));
  auto rest = GetUnpublishedItems(*crawler->db, "example.com/feed", 1);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].GUID, "dated1");
  EXPECT_EQ(*GetUnpublishedItemCount(*crawler->db, "example.com/feed"), 59);
  EXPECT_EQ(*GetUnpublishedItemCount(*crawler->db, "other.example/feed"), 0);
}

// The limit is one year on the publication date: a second beyond it is removed, while 364 days is
// kept. Undated items are never old enough, although their discovery time here is fixed in the
// past.
TEST_F(ItemStoreTest, CleanupRemovesItemsDatedMoreThanAYearAgo) {
  save(
      {item("year-and-a-second", dbTime("-1 year -1 second")), item("364-days", dbTime("-364 days")), item("undated")});
  auto removed = CleanupOldItems(*crawler->db);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE guid = 'year-and-a-second'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 2);
  EXPECT_EQ(*CleanupOldItems(*crawler->db), 0);
}

// A short link outlives its item: only item_id is cleared, while the code and the original URL
// stay so that it can still redirect. The recorded click has to survive as well, and the link to
// the newer item stays attached.
TEST_F(ItemStoreTest, CleanupUnlinksShortLinksThatStillRedirect) {
  save({item("old", dbTime("-2 years")), item("new", dbTime("-1 day"))});
  exec(
      "INSERT INTO short_urls (code, original_url, item_id, feed_url) "
      "SELECT 'c' || guid, link, id, feed_url FROM items");
  exec("INSERT INTO clicks (short_code) VALUES ('cold')");

  auto removed = CleanupOldItems(*crawler->db);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM short_urls WHERE code = 'cold' AND item_id IS NULL AND "
                  "original_url = 'https://example.com/old'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM short_urls s JOIN items i ON i.id = s.item_id WHERE s.code = 'cnew'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clicks"), 1);
}

// More old items than one batch takes, many of them on the same date across the batch
// boundaries, with short links to some: every old one goes, and only those.
TEST_F(ItemStoreTest, CleanupWorksThroughManyBatchesOfOldItems) {
  // The division is on integers, so i from 1 to 6999 gives day 0, 7000 to 13999 day 1, and so on
  // up to day 3. NOW() is constant within the statement, so thousands of rows share exactly the
  // same date. A cleanup that resumed strictly after the last date of a batch would leave rows
  // behind.
  exec(
      "INSERT INTO items (feed_url, guid, pub_date, discovered_at) SELECT 'big.example/feed', 'g' || i, "
      "NOW() - INTERVAL '2 years' + (i / 7000) * INTERVAL '1 day', NOW() FROM generate_series(1, 25000) i");
  exec("INSERT INTO items (feed_url, guid, pub_date, discovered_at) VALUES ('big.example/feed', 'recent', NOW(), NOW())");
  exec(
      "INSERT INTO short_urls (code, original_url, item_id) SELECT 'c' || id, 'https://x/' || id, id FROM items "
      "WHERE id % 5000 = 0");
  auto removed = CleanupOldItems(*crawler->db);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 25000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
  // Any 25,000 consecutive ids contain exactly five multiples of 5000, so the expected number does
  // not depend on where the ids start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM short_urls WHERE item_id IS NULL"), 5);
}

// Since a batch is stored as a whole, one refused NUL would lose the neighbouring items too. The
// NULs are removed before empty values are turned into NULL, which is why an author of a single
// NUL ends up as NULL, and they are removed inside tags as well.
TEST_F(ItemStoreTest, DocumentWithNulCharactersStoresAllItsItems) {
  Item nul = item(std::string("g\0uid", 5));
  nul.Title = std::string("Ti\0tle", 6);
  nul.Content = std::string("<p>\0</p>", 8);
  nul.Author = std::string(1, '\0');
  nul.Tags = {std::string("t\0ag", 4)};
  save({item("before"), nul, item("after")});

  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE guid = 'guid' AND title = 'Title' AND content = '<p></p>' "
                  "AND author IS NULL AND tags = '[\"tag\"]'"),
            1);
}

// The item ahead of the broken one must also be gone, which shows that its insert was rolled back
// and not just that the loop stopped early.
TEST_F(ItemStoreTest, BatchIsStoredAllOrNothing) {
  Item broken = item("broken");
  broken.Title = "\xff\xfe";  // not UTF-8, which the database refuses
  EXPECT_FALSE(saveItems(*crawler->db, {item("first"), broken, item("last")}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
}

TEST_F(ItemStoreTest, ALargeDocumentIsStoredInBoundedBatchesAndUnchangedItemsAreNotRewritten) {
  // 1,200 items: a broken one in the third batch of 500 loses that batch only.
  std::vector<Item> items;
  for (int i = 0; i < 1200; ++i) items.push_back(item("g" + std::to_string(i)));
  // Batches cover indexes 0 to 499, 500 to 999 and 1000 to 1199, so this one spoils the last. The
  // save reports failure although the first 1000 items are committed; a caller can simply save the
  // document again.
  items[1100].Title = "\xff";  // not UTF-8, which the database refuses
  EXPECT_FALSE(saveItems(*crawler->db, items));
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1000);
  // In PostgreSQL, xmin is the id of the transaction that wrote the current version of a row.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT xmin::text) FROM items"), 2);  // one transaction per batch

  items[1100].Title = "fixed";
  items[3].Title = "changed";
  save(items);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1200);
  // Only the changed item and the third batch's were written by the second save.
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE xmin::text = (SELECT xmin::text FROM items WHERE guid = 'g3')"), 1);
  // Two ids remain from the first save, one belongs to g3 and one to the third batch. Rewriting
  // unchanged rows would have replaced the older ids.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT xmin::text) FROM items"), 4);
}

TEST(NewestItems, KeepsTheNewestDatedItemsThenUndatedOnesInDocumentOrder) {
  auto at = [](int day) { return Time::FromCivil(2024, 1, unsigned(day), 0, 0, 0, 0, 0); };
  auto guids = [](const std::vector<Item>& items) {
    std::string out;
    for (const Item& i : items) out += i.GUID;
    return out;
  };
  // In document order the GUIDs read u, b, v, c, a, with c dated latest and a earliest.
  std::vector<Item> items = {{.GUID = "u"}, {.GUID = "b", .PubDate = at(2)}, {.GUID = "v"},
                             {.GUID = "c", .PubDate = at(3)}, {.GUID = "a", .PubDate = at(1)}};
  EXPECT_EQ(guids(newestItems(items, 5)), "ubvca");  // within the limit: untouched
  // The three dated items come first, newest first, and the one place left goes to u, the first
  // undated item in the document.
  EXPECT_EQ(guids(newestItems(items, 4)), "cbau");
  EXPECT_EQ(guids(newestItems(items, 2)), "cb");
  EXPECT_EQ(guids(newestItems(items, 0)), "");
}

}  // namespace
}  // namespace feeds
