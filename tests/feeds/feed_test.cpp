/*
 * Checks how a feed address is sorted into a category and how feed records travel to the database
 * and back. The classification tests need no database; the others run on a fixture that empties
 * the tables first and passes the crawler's connection to the store functions. Records go in
 * through saveFeed where its address normalization, defaults or upsert matter, and through raw SQL
 * where a test needs NULL columns or times relative to the database clock. Results are then read
 * through the single read, the list reads or plain SQL, which present missing values differently.
 */
#include "feeds/feed_store.h"

#include <gtest/gtest.h>

#include "common/settings.h"
#include "node/crawler.h"
#include "handle/handle.h"
#include "support/database.h"

namespace feeds {
namespace {

using common::Time;

// The slug rows pin down the article rule: the segment before /feed needs a hyphen and more than
// 20 bytes. A long word without hyphens therefore stays main. The short slug my-post is an article
// only because of the dated path in front of it.
TEST(ClassifyFeed, CategoryFromTheAddress) {
  struct Case {
    std::string url;
    std::string category;
  };
  const Case cases[] = {
      {"https://example.com/2024/05/my-post/feed/", "article"},
      {"https://example.com/blog/feed", "main"},
      {"https://example.com/feed", "main"},
      {"https://example.com/my-very-long-post-title/feed", "article"},  // 23 bytes before /feed
      {"https://example.com/exactly-twenty-chars/feed", "main"},        // 20 bytes
      {"https://example.com/exactly-twenty-chars1/feed", "article"},    // 21 bytes
      {"https://example.com/averyveryverylongwordwithouthyphens/feed", "main"},
      {"https://example.com/tag/cooking/feed", "category"},
      {"https://example.com/Topics/Science/feed/", "category"},  // the path is compared lower-cased
      {"https://example.com/author/jane/feed", "author"},
      {"https://example.com/author/jane/comments/feed", "comments"},  // earlier tests win
      {"https://comments.example.com/feed", "comments"},              // the whole text, host included
      {"https://podcasts.example.com/feed", "podcast"},
      {"https://example.com/shows/daily/rss", "podcast"},
      {"https://example.com/show", "main"},
      {"https://example.com/rss?next=/tag/x/", "main"},        // the path alone decides from here
      {"https://example.com/rss?next=/Comments", "comments"},  // but not for the first two tests
      {"https://exa mple.com/tag/cooking/feed", "main"},       // does not parse
      {"example.com/2024/05/my-post/feed", "article"},         // a stored URL without scheme
  };
  // All rows share this one assertion, so the URL is added to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(classifyFeed(c.url), c.category) << c.url;
}

// The title can only refine main; a feed already classed as article keeps its category. The match
// ignores case and has to sit at the start of the title, with the word after "Comments" and the
// colon present.
TEST(ClassifyFeedByTitle, OnlyAMainFeedBecomesComments) {
  EXPECT_EQ(classifyFeedByTitle("Comments on: Hello", "main"), "comments");
  EXPECT_EQ(classifyFeedByTitle("COMMENTS FOR: a post", "main"), "comments");
  EXPECT_EQ(classifyFeedByTitle("Comments on: Hello", "article"), "article");
  EXPECT_EQ(classifyFeedByTitle("No comments on: this", "main"), "main");
  EXPECT_EQ(classifyFeedByTitle("Comments", "main"), "main");
}

// Tests start from empty tables and a fresh crawler, so they may count or select over the whole
// feeds table without a WHERE clause.
class FeedStoreTest : public support::DatabaseTest {
 protected:
  void SetUp() override {
    TruncateAll();
    crawler = std::make_unique<core::Crawler>(db);
  }
  // A minimal record that can be read back singly, since getFeed needs both type and status. The
  // discovery time carries 600000 microseconds, so a round trip that dropped fractions would fail
  // the equality checks.
  static Feed feed(const std::string& url) {
    return Feed{.URL = url,
                .Type = "rss",
                .Category = "main",
                .Language = "en",
                .DiscoveredAt = Time::FromCivil(2024, 1, 2, 3, 4, 5, 600000, 0),
                .Status = "pass",
                .PublishStatus = "hold"};
  }
  // getFeed answers on two levels: an error if the read failed, and an empty optional if there is
  // no such row. Both are reported here as test failures. ASSERT macros need a void function, so
  // an empty Feed is returned and the test runs on.
  Feed load(const std::string& url) {
    auto f = getFeed(*crawler->db, url);
    EXPECT_TRUE(f) << f.error().message;
    if (!f || !*f) {
      ADD_FAILURE() << "no feed " << url;
      return {};
    }
    return **f;
  }
  // The ASSERT leaves only this helper, not the calling test, so after a failed save the later
  // expectations fail as well.
  void save(const Feed& f) {
    auto saved = saveFeed(*crawler->db, f);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // Keeps the order of the list, so comparing the result checks both which feeds came back and how
  // they were sorted. A failed read is reported and gives an empty vector.
  static std::vector<std::string> urls(const common::Result<std::vector<Feed>>& list) {
    std::vector<std::string> out;
    EXPECT_TRUE(list) << list.error().message;
    if (list)
      for (const Feed& f : *list) out.push_back(f.URL);
    return out;
  }
  std::unique_ptr<core::Crawler> crawler;
};

TEST_F(FeedStoreTest, UpsertKeepsDiscoveryFactsAndReplacesEverythingElse) {
  Feed first = feed("https://www.example.com/feed");
  first.Title = "First";
  first.SourceURL = "example.com/blog";
  first.SourceHost = "example.com";
  first.TLD = "com";
  first.ETag = "\"v1\"";
  first.ItemCount = 4;
  save(first);

  Feed second = feed("http://example.com/feed");
  second.DiscoveredAt = Time::FromCivil(2025, 6, 7, 8, 9, 10, 0, 0);
  second.Title = "Second";
  second.SourceURL = "other.org/links";
  second.SourceHost = "other.org";
  second.TLD = "org";
  second.LastModified = "Mon, 02 Jan 2006 15:04:05 GMT";
  second.LastCrawledAt = Time::FromCivil(2025, 6, 7, 8, 9, 11, 250, 0);
  second.LastErrorAt = Time::FromCivil(2025, 6, 1, 0, 0, 0, 0, 3600);
  second.NoUpdate = 3;
  second.PublishStatus = "pass";
  second.PublishAccount = "example.sorvane.com";
  save(second);

  auto count = db->QueryRow("SELECT COUNT(*) FROM feeds");
  int64_t rows = 0;
  ASSERT_TRUE(count.Scan(&rows));
  EXPECT_EQ(rows, 1);

  Feed got = load("https://www.example.com/feed");
  EXPECT_EQ(got.URL, "example.com/feed");
  EXPECT_EQ(got.DiscoveredAt, first.DiscoveredAt);
  EXPECT_EQ(got.SourceURL, "example.com/blog");
  EXPECT_EQ(got.SourceHost, "example.com");
  EXPECT_EQ(got.TLD, "com");
  EXPECT_EQ(got.Title, "Second");
  EXPECT_EQ(got.ETag, "");  // replaced by the second record's empty value
  EXPECT_EQ(got.LastModified, second.LastModified);
  EXPECT_EQ(got.LastCrawledAt, second.LastCrawledAt);
  EXPECT_EQ(got.LastErrorAt, second.LastErrorAt);
  // The second record left ItemCount at 0, and that replaced the stored 4. A caller that wants to
  // keep such a value has to load the record, change it and save it whole.
  EXPECT_EQ(got.ItemCount, 0);
  EXPECT_EQ(got.NoUpdate, 3);
  EXPECT_EQ(got.PublishStatus, "pass");
  EXPECT_EQ(got.PublishAccount, "example.sorvane.com");
}

// A status that is given wins. Otherwise a source host ending in the service domain gives pass,
// whatever the language or type. Failing that, English feeds of type rss, atom or json get hold
// and the rest skip. The language test is case-sensitive and takes en or en-GB, but not EN or
// en_US.
TEST_F(FeedStoreTest, NewFeedGetsItsDefaultPublishStatus) {
  const std::string service = common::Settings::Get().serviceDomain;
  struct Case {
    std::string sourceHost, language, type, given, expected;
  };
  const Case cases[] = {
      {"example.com", "en-GB", "atom", "", "hold"}, {"example.com", "en", "rss", "", "hold"},
      {"example.com", "en", "json", "", "hold"},    {"example.com", "EN", "rss", "", "skip"},
      {"example.com", "en_US", "rss", "", "skip"},  {"example.com", "", "rss", "", "skip"},
      {"example.com", "de", "rss", "", "skip"},     {"example.com", "en", "unknown", "", "skip"},
      {service, "", "unknown", "", "pass"},         {"blog." + service, "de", "rss", "", "pass"},
      {"not" + service, "", "rss", "", "pass"},  // a plain suffix test
      {"example.com", "en", "rss", "skip", "skip"}, {"example.com", "", "rss", "pass", "pass"},
  };
  // The counter gives each row its own address, feed0 to feed12. With a shared address the later
  // rows would update an existing feed instead of creating one.
  int n = 0;
  for (const Case& c : cases) {
    Feed f = feed("example.com/feed" + std::to_string(n++));
    f.SourceHost = c.sourceHost;
    f.Language = c.language;
    f.Type = c.type;
    f.PublishStatus = c.given;
    save(f);
    EXPECT_EQ(load(f.URL).PublishStatus, c.expected) << c.sourceHost << " " << c.language << " " << c.type;
  }
}

TEST_F(FeedStoreTest, NullColumnsReadAsEmptyZeroOrTheirDefault) {
  // Row a has NULL in its optional columns, row b lacks type and status, and rows b and c hold an
  // empty category, which is not the same as a NULL one.
  exec(
      "INSERT INTO feeds (url, type, status, category, discovered_at, item_count, no_update, publish_status, "
      "source_host) VALUES ('a.com/feed', 'rss', 'pass', NULL, '2024-01-01T00:00:00Z', NULL, NULL, NULL, 'h'), "
      "('b.com/feed', NULL, NULL, '', '2024-01-01T00:00:00Z', 2, 1, 'skip', 'h'), "
      "('c.com/feed', 'atom', 'hold', '', '2024-01-01T00:00:00Z', 2, 1, 'skip', 'h')");

  Feed a = load("a.com/feed");
  EXPECT_EQ(a.Category, "main");
  EXPECT_EQ(a.PublishStatus, "hold");
  EXPECT_EQ(a.ItemCount, 0);
  EXPECT_EQ(a.NoUpdate, 0);
  EXPECT_EQ(a.Title, "");
  EXPECT_EQ(a.PublishAccount, "");
  // A NULL time column is read as the zero Time, so callers test IsZero instead of handling an
  // optional.
  EXPECT_TRUE(a.LastCrawledAt.IsZero());
  EXPECT_TRUE(a.NextCrawlAt.IsZero());
  EXPECT_EQ(a.DiscoveredAt, Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0));

  EXPECT_FALSE(getFeed(*crawler->db, "b.com/feed")) << "a single read requires type and status";
  EXPECT_EQ(load("c.com/feed").Category, "");  // only the list reads turn an empty category into main

  auto list = GetFeedsByHost(*crawler->db, "h");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  // Row b, which the single read refuses, is listed with empty type and status, so one incomplete
  // row does not fail the whole list.
  for (const Feed& f : *list) {
    EXPECT_EQ(f.Category, "main") << f.URL;
    if (f.URL == "b.com/feed") {
      EXPECT_EQ(f.Type, "");
      EXPECT_EQ(f.Status, "");
      EXPECT_EQ(f.PublishStatus, "skip");
    }
  }
}

// A missing feed is a successful result holding nothing, which callers must tell apart from a
// failed read.
TEST_F(FeedStoreTest, MissingFeedIsNoneAndNoError) {
  auto none = getFeed(*crawler->db, "https://nowhere.example/feed");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  EXPECT_FALSE(feedExists(*crawler->db, "https://nowhere.example/feed"));
  save(feed("https://www.somewhere.example/feed"));
  EXPECT_TRUE(feedExists(*crawler->db, "http://www.somewhere.example/feed"));
  EXPECT_TRUE(feedExists(*crawler->db, "somewhere.example/feed"));
}

TEST_F(FeedStoreTest, HostReadsCompareTheHostAsGiven) {
  for (std::string url : {"a.example/1", "a.example/2", "b.example/1"}) {
    Feed f = feed(url);
    f.SourceHost = url.substr(0, url.find('/'));
    save(f);
  }
  auto count = GetFeedCountByHost(*crawler->db, "a.example");
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(*GetFeedCountByHost(*crawler->db, "www.a.example"), 0);
  auto list = urls(GetFeedsByHost(*crawler->db, "a.example"));
  // Sorted here because the test makes no demand on the order of the list.
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"a.example/1", "a.example/2"}));
}

TEST_F(FeedStoreTest, DueFeedsArePassingAndPastTheirTimeWithMostMissesFirst) {
  // The rows that must be left out carry the highest no_update, 9, so any that slipped through
  // would come first and show up even under the small limit. A feed with a NULL next_crawl_at is
  // not due.
  exec(
      "INSERT INTO feeds (url, discovered_at, status, next_crawl_at, no_update) VALUES "
      "('due1', NOW(), 'pass', NOW() - INTERVAL '1 minute', 1), "
      "('due5', NOW(), 'pass', NOW() - INTERVAL '1 hour', 5), "
      "('due0', NOW(), 'pass', NOW() - INTERVAL '1 second', 0), "
      "('later', NOW(), 'pass', NOW() + INTERVAL '1 minute', 9), "
      "('never', NOW(), 'pass', NULL, 9), "
      "('held', NOW(), 'hold', NOW() - INTERVAL '1 minute', 9), "
      "('nostatus', NOW(), NULL, NOW() - INTERVAL '1 minute', 9)");
  EXPECT_EQ(urls(GetFeedsDueForCheck(*crawler->db, 100)), (std::vector<std::string>{"due5", "due1", "due0"}));
  // The limit applies after sorting: due0, with the fewest misses, is the one dropped.
  EXPECT_EQ(urls(GetFeedsDueForCheck(*crawler->db, 2)), (std::vector<std::string>{"due5", "due1"}));
}

// The columns status and publish_status share values but are independent: a candidate needs pass
// in the first and hold in the second, and at least one item. A NULL item count excludes a feed
// just as 0 does.
TEST_F(FeedStoreTest, PublishCandidatesAreHeldPassingFeedsWithItemsMostItemsFirst) {
  exec(
      "INSERT INTO feeds (url, discovered_at, status, publish_status, item_count) VALUES "
      "('three', NOW(), 'pass', 'hold', 3), ('ten', NOW(), 'pass', 'hold', 10), "
      "('empty', NOW(), 'pass', 'hold', 0), ('unknown', NOW(), 'pass', 'hold', NULL), "
      "('approved', NOW(), 'pass', 'pass', 50), ('failing', NOW(), 'hold', 'hold', 50), "
      "('seven', NOW(), 'pass', 'hold', 7)");
  EXPECT_EQ(urls(GetPublishCandidates(*crawler->db, 10)), (std::vector<std::string>{"ten", "seven", "three"}));
  EXPECT_EQ(urls(GetPublishCandidates(*crawler->db, 1)), (std::vector<std::string>{"ten"}));
  auto approved = urls(GetFeedsByPublishStatus(*crawler->db, "pass"));
  EXPECT_EQ(approved, (std::vector<std::string>{"approved"}));
}

// An empty account means "derive one" together with pass, but "clear it" together with skip. An
// account that is given replaces the derived one.
TEST_F(FeedStoreTest, SetPublishStatusDerivesOrClearsTheAccount) {
  save(feed("example.com/news/feed"));
  ASSERT_TRUE(SetPublishStatus(*crawler->db, "https://www.example.com/news/feed", "pass", ""));
  Feed approved = load("example.com/news/feed");
  EXPECT_EQ(approved.PublishStatus, "pass");
  EXPECT_EQ(approved.PublishAccount, handle::DeriveHandleFromFeed("example.com/news/feed"));
  // The derivation returns an empty string for an address it cannot parse, so the equality above
  // could also hold between two empty values.
  EXPECT_FALSE(approved.PublishAccount.empty());

  ASSERT_TRUE(SetPublishStatus(*crawler->db, "example.com/news/feed", "pass", "chosen.sorvane.com"));
  EXPECT_EQ(load("example.com/news/feed").PublishAccount, "chosen.sorvane.com");

  ASSERT_TRUE(SetPublishStatus(*crawler->db, "example.com/news/feed", "skip", ""));
  // Read with SQL because load turns a NULL account into an empty string and would hide the
  // difference.
  auto isNull = db->QueryRow("SELECT publish_account IS NULL, publish_status FROM feeds");
  bool null = false;
  std::string status;
  ASSERT_TRUE(isNull.Scan(&null, &status));
  EXPECT_TRUE(null);
  EXPECT_EQ(status, "skip");

  // Updating an unknown feed succeeds without effect, so the result does not tell a caller whether
  // a row was changed.
  EXPECT_TRUE(SetPublishStatus(*crawler->db, "nowhere.example/feed", "pass", ""));
}

// PostgreSQL text cannot hold a NUL character. The lengths are passed explicitly because a string
// built from a plain literal would end at the first NUL; "Bad\0Title" is 3 + 1 + 5 = 9 bytes.
TEST_F(FeedStoreTest, NulCharactersAreDroppedBeforeWriting) {
  Feed f = feed("example.com/feed");
  f.Title = std::string("Bad\0Title", 9);
  f.Description = std::string("\0", 1);
  f.LastError = std::string("x\0y", 3);
  save(f);
  Feed got = load("example.com/feed");
  EXPECT_EQ(got.Title, "BadTitle");
  EXPECT_EQ(got.Description, "");
  EXPECT_EQ(got.LastError, "xy");
}

}  // namespace
}  // namespace feeds
