#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/open.h"
#include "support/database.h"
#include "support/paths.h"

namespace {

using storage::NullableString;
using storage::NullableTime;

// A statement on a database of the test's own, which must succeed.
void runOn(storage::DB& db, const std::string& sql) {
  auto r = db.Exec(sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
}

// The one text value a statement gives on such a database.
std::string valueOn(storage::DB& db, const std::string& sql) {
  std::string out;
  EXPECT_TRUE(db.QueryRow(sql).Scan(&out)) << sql;
  return out;
}

class StorageTest : public support::DatabaseTest {
 protected:
  void SetUp() override { TruncateAll(); }
};

TEST_F(StorageTest, ExecCountsRowsFromTheCommandTag) {
  for (const char* url : {"a.example/feed", "b.example/feed", "c.example/feed"}) {
    auto r = db->Exec("INSERT INTO feeds (url, discovered_at) VALUES ($1, NOW())", url);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 1);
  }
  auto updated = db->Exec("UPDATE feeds SET title = 'x'");
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 3);
  auto none = db->Exec("UPDATE feeds SET title = 'y' WHERE url = $1", "missing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  auto created = db->Exec("CREATE TEMP TABLE scratch (x int)");
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, 0);
  auto bad = db->Exec("UPDATE no_such_table SET x = 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("no_such_table"), std::string::npos);
}

TEST_F(StorageTest, TriggerNormalisesFeedUrlsOnInsertAndUpdate) {
  ASSERT_TRUE(db->Exec("INSERT INTO feeds (url, discovered_at) VALUES ($1, NOW())", "https://www.example.com/rss"));
  ASSERT_TRUE(db->Exec("INSERT INTO feeds (url, discovered_at) VALUES ($1, NOW())", "HTTP://www.other.org/feed"));
  ASSERT_TRUE(db->Exec("INSERT INTO feeds (url, discovered_at) VALUES ($1, NOW())", "plain.net/atom"));
  ASSERT_TRUE(db->Exec("UPDATE feeds SET url = $1 WHERE url = $2", "http://renamed.net/atom", "plain.net/atom"));

  auto rows = db->Query("SELECT url FROM feeds ORDER BY url");
  ASSERT_TRUE(rows);
  std::vector<std::string> urls;
  for (auto row : *rows) {
    std::string url;
    ASSERT_TRUE(row.Scan(&url));
    urls.push_back(url);
  }
  // The scheme test is case-sensitive, so an upper-case scheme keeps its www label too.
  EXPECT_EQ(urls, (std::vector<std::string>{"HTTP://www.other.org/feed", "example.com/rss", "renamed.net/atom"}));
}

TEST_F(StorageTest, NullHelpersRoundTrip) {
  common::Time when = common::Time::FromUnix(1700000000, 250000);
  ASSERT_TRUE(db->Exec("INSERT INTO feeds (url, discovered_at, title, last_error, last_crawled_at, next_crawl_at) "
                       "VALUES ('n.example', NOW(), $1, $2, $3, $4)",
                       NullableString(""), NullableString("boom"), NullableTime(common::Time{}), NullableTime(when)));
  auto nulls = db->QueryRow(
      "SELECT title IS NULL, last_error, last_crawled_at IS NULL, next_crawl_at FROM feeds WHERE url = 'n.example'");
  bool titleNull = false, crawledNull = false;
  std::optional<std::string> error;
  std::optional<common::Time> next;
  ASSERT_TRUE(nulls.Scan(&titleNull, &error, &crawledNull, &next));
  EXPECT_TRUE(titleNull);
  EXPECT_TRUE(crawledNull);
  EXPECT_EQ(storage::StringValue(error), "boom");
  EXPECT_EQ(storage::TimeValue(next), when);

  std::optional<std::string> title;
  std::optional<common::Time> crawled;
  ASSERT_TRUE(db->QueryRow("SELECT title, last_crawled_at FROM feeds WHERE url = 'n.example'").Scan(&title, &crawled));
  EXPECT_EQ(storage::StringValue(title), "");
  EXPECT_TRUE(storage::TimeValue(crawled).IsZero());

  std::string notNull;
  EXPECT_FALSE(db->QueryRow("SELECT title FROM feeds WHERE url = 'n.example'").Scan(&notNull));
  EXPECT_EQ(db->QueryRow("SELECT title FROM feeds WHERE url = 'none'").Scan(&title).error().message,
            "no rows in result set");
}

TEST_F(StorageTest, ZoneLessColumnsKeepTheWallClock) {
  common::Time local = common::Time::FromCivil(2026, 3, 4, 5, 6, 7, 0, 3600);
  ASSERT_TRUE(db->Exec("INSERT INTO domains (host, tld, crawled_at) VALUES ('w', 'com', $1)", storage::WallClock{local}));
  std::string text;
  common::Time back;
  ASSERT_TRUE(db->QueryRow("SELECT crawled_at::text, crawled_at FROM domains").Scan(&text, &back));
  EXPECT_EQ(text, "2026-03-04 05:06:07");
  EXPECT_EQ(common::FormatRFC3339(back), "2026-03-04T05:06:07Z");
  std::string sentinel;
  ASSERT_TRUE(db->Exec("INSERT INTO domains (host, tld) VALUES ('d', 'com')"));
  common::Time unchecked;
  ASSERT_TRUE(db->QueryRow("SELECT crawled_at FROM domains WHERE host = 'd'").Scan(&unchecked));
  EXPECT_TRUE(unchecked.IsZero());
}

TEST_F(StorageTest, TransactionsRollBackUnlessCommitted) {
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO feeds (url, discovered_at) VALUES ('gone.example', NOW())"));
  }
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO feeds (url, discovered_at) VALUES ('kept.example', NOW())"));
    ASSERT_TRUE(tx->Commit());
  }
  int64_t count = 0;
  ASSERT_TRUE(db->QueryRow("SELECT COUNT(*) FROM feeds").Scan(&count));
  EXPECT_EQ(count, 1);
}

TEST_F(StorageTest, CopyLoadsRowsAndReportsConstraintFailures) {
  auto conn = db->Acquire();
  ASSERT_TRUE(conn);
  auto copied = conn->CopyFrom("domains", {"host", "status", "tld"},
                               {{"tab\there", "pass", "com"}, {"back\\slash", "skip", "org"}, {"x", std::nullopt, "net"}});
  ASSERT_FALSE(copied);  // NULL status violates NOT NULL: the whole COPY fails
  copied = conn->CopyFrom("domains", {"host", "status", "tld"}, {{"tab\there", "pass", "com"}, {"back\\slash", "skip", "org"}});
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(*copied, 2);
  std::string host;
  ASSERT_TRUE(conn->QueryRow("SELECT host FROM domains WHERE tld = 'com'").Scan(&host));
  EXPECT_EQ(host, "tab\there");
  auto unknownTld = conn->CopyFrom("domains", {"host", "status", "tld"}, {{"y", "pass", "notatld"}});
  ASSERT_FALSE(unknownTld);
  EXPECT_NE(unknownTld.error().message.find("invalid input value for enum tld_enum"), std::string::npos);
  EXPECT_EQ(unknownTld.error().kind, common::ErrorKind::Database);
  EXPECT_EQ(unknownTld.error().code, "22P02");
}

TEST_F(StorageTest, SchemaRunsAgainWithoutChangesAndOneTrigger) {
  auto again = storage::OpenDatabase(dbUrl);
  ASSERT_TRUE(again) << again.error().message;
  (*again)->Close();
  int64_t triggers = 0, indexes = 0;
  ASSERT_TRUE(db->QueryRow("SELECT COUNT(*) FROM pg_trigger WHERE tgname = 'normalize_feed_url_trigger'").Scan(&triggers));
  ASSERT_TRUE(db->QueryRow("SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'idx_domains_host_trgm'").Scan(&indexes));
  EXPECT_EQ(triggers, 1);
  EXPECT_EQ(indexes, 1);
}

// The indexes a start adds to existing tables: a missing one and one left invalid by an
// interrupted concurrent build are both built, valid, on the next start.
TEST_F(StorageTest, StartBuildsMissingAndInvalidIndexes) {
  exec("INSERT INTO domains (host, tld) VALUES ('a', 'com'), ('b', 'com')");
  exec("DROP INDEX idx_domains_tld_host");
  exec("UPDATE pg_index SET indisvalid = false WHERE indexrelid = 'idx_domains_feeds_found_host'::regclass");
  auto again = storage::OpenDatabase(dbUrl);
  ASSERT_TRUE(again) << again.error().message;
  (*again)->Close();
  EXPECT_EQ(text("SELECT string_agg(c.relname || '=' || i.indisvalid, ',' ORDER BY c.relname) FROM pg_index i "
                 "JOIN pg_class c ON c.oid = i.indexrelid "
                 "WHERE c.relname IN ('idx_domains_tld_host', 'idx_domains_feeds_found_host')"),
            "idx_domains_feeds_found_host=true,idx_domains_tld_host=true");
}

// The feeds' schedule follows every write of a feed: a new feed, a changed status or next
// check, a moved URL, a deletion and an emptied table.
TEST_F(StorageTest, TheScheduleFollowsTheFeeds) {
  auto schedule = [&] {
    return text("SELECT COALESCE(string_agg(url || ' ' || COALESCE(status, '-') || ' ' || COALESCE(no_update, -1) || "
                "' ' || COALESCE(to_char(next_crawl_at AT TIME ZONE 'UTC', 'HH24:MI'), '-'), ', ' ORDER BY url), '') "
                "FROM feed_schedule");
  };
  exec("INSERT INTO feeds (url, discovered_at, status, no_update, next_crawl_at) VALUES "
       "('a.test/feed', NOW(), 'pass', 2, '2026-01-01 10:00+00'), ('b.test/feed', NOW(), NULL, NULL, NULL)");
  EXPECT_EQ(schedule(), "a.test/feed pass 2 10:00, b.test/feed - -1 -");
  exec("UPDATE feeds SET status = 'hold', no_update = 0, next_crawl_at = '2026-01-01 11:00+00' WHERE url = 'a.test/feed'");
  exec("UPDATE feeds SET title = 'unchanged schedule' WHERE url = 'b.test/feed'");
  EXPECT_EQ(schedule(), "a.test/feed hold 0 11:00, b.test/feed - -1 -");
  exec("UPDATE feeds SET url = 'c.test/feed' WHERE url = 'a.test/feed'");
  exec("DELETE FROM feeds WHERE url = 'b.test/feed'");
  EXPECT_EQ(schedule(), "c.test/feed hold 0 11:00");
  exec("TRUNCATE feeds");
  EXPECT_EQ(schedule(), "");
}

// The feeds' hosts follow every write of a feed that a feed filter reads: a new feed with or
// without a TLD, a changed publish status, type or emptiness, a moved URL, a lost TLD, a
// deletion and an emptied table.
TEST_F(StorageTest, TheFeedHostsFollowTheFeeds) {
  auto hosts = [&] {
    return text("SELECT COALESCE(string_agg(url || ' ' || tld || ' ' || COALESCE(source_host, '-') || ' ' || "
                "COALESCE(publish_status, '-') || ' ' || COALESCE(type, '-') || ' ' || item_count, ', ' ORDER BY url), "
                "'') FROM feed_hosts");
  };
  exec("INSERT INTO feeds (url, discovered_at, tld, source_host, publish_status, type, item_count) VALUES "
       "('a.test/feed', NOW(), 'test', 'a.test', 'hold', 'rss', NULL), "
       "('b.test/feed', NOW(), NULL, 'b.test', 'pass', 'rss', 3), "
       "('c.test/feed', NOW(), 'test', NULL, NULL, NULL, 2)");
  EXPECT_EQ(hosts(), "a.test/feed test a.test hold rss 0, c.test/feed test - - - 1");
  exec("UPDATE feeds SET publish_status = 'pass', item_count = 4 WHERE url = 'a.test/feed'");
  exec("UPDATE feeds SET tld = 'test', type = 'atom' WHERE url = 'b.test/feed'");
  exec("UPDATE feeds SET item_count = 0, title = 'emptied' WHERE url = 'c.test/feed'");
  EXPECT_EQ(hosts(), "a.test/feed test a.test pass rss 1, b.test/feed test b.test pass atom 1, "
                     "c.test/feed test - - - 0");
  exec("UPDATE feeds SET url = 'd.test/feed' WHERE url = 'a.test/feed'");
  exec("UPDATE feeds SET tld = NULL WHERE url = 'b.test/feed'");
  exec("DELETE FROM feeds WHERE url = 'c.test/feed'");
  EXPECT_EQ(hosts(), "d.test/feed test a.test pass rss 1");
  exec("TRUNCATE feeds");
  EXPECT_EQ(hosts(), "");
}

// A database from before the feeds' hosts: they are copied on start, and a copy cut off
// goes on from where it had come to.
TEST(OpenDatabase, CopiesTheHostsOfExistingFeeds) {
  std::string name = support::CreateDatabase("feedhosts");
  auto opened = storage::OpenDatabase(support::ServerUrl(name));
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<storage::DB> db = *opened;
  auto run = [&](const std::string& sql) { runOn(*db, sql); };
  auto value = [&](const std::string& sql) { return valueOn(*db, sql); };
  const std::string copied =
      "SELECT COUNT(*)::text FROM feeds f JOIN feed_hosts h ON h.url = f.url AND h.tld = f.tld AND "
      "h.source_host = f.source_host AND h.publish_status = f.publish_status AND h.item_count = f.item_count % 2";
  for (const char* cutOff : {"", "f2.test/feed"}) {
    SCOPED_TRACE(cutOff);
    // The shape an older version left: no table, no triggers; or a copy cut off part way.
    run("DROP TABLE feed_hosts, feed_kinds, feed_host_sets, feed_host_counts, feed_host_dirty");
    run("DROP TRIGGER feed_hosts_rows_trigger ON feeds");
    run("DROP TRIGGER feed_hosts_rows_update ON feeds");
    run("DROP TRIGGER feed_hosts_rows_truncate ON feeds");
    run("TRUNCATE feeds");
    run("INSERT INTO feeds (url, discovered_at, tld, source_host, publish_status, item_count) SELECT "
        "'f' || i || '.test/feed', NOW(), 'test', 'f' || i || '.test', CASE WHEN i % 3 = 0 THEN 'hold' ELSE 'pass' END, "
        "i % 2 FROM generate_series(1, 25000) i");
    if (*cutOff) {
      // The copy had come to this URL: the feeds after it are still to be copied.
      run("CREATE TABLE feed_hosts (url TEXT PRIMARY KEY, tld TEXT NOT NULL, source_host TEXT, publish_status TEXT, "
          "type TEXT, item_count SMALLINT NOT NULL)");
      run(std::string("CREATE TABLE feed_hosts_copy (after TEXT NOT NULL); INSERT INTO feed_hosts_copy VALUES ('") +
          cutOff + "')");
      run(std::string("INSERT INTO feed_hosts SELECT url, tld, source_host, publish_status, type, item_count % 2 "
                      "FROM feeds WHERE url <= '") + cutOff + "'");
      run("CREATE TRIGGER feed_hosts_rows_trigger AFTER INSERT OR DELETE ON feeds FOR EACH ROW EXECUTE FUNCTION "
          "feed_hosts_rows()");
      run("CREATE TRIGGER feed_hosts_rows_update AFTER UPDATE ON feeds FOR EACH ROW EXECUTE FUNCTION feed_hosts_rows()");
      run("CREATE TRIGGER feed_hosts_rows_truncate AFTER TRUNCATE ON feeds FOR EACH STATEMENT EXECUTE FUNCTION "
          "feed_hosts_rows()");
    }
    db->Close();
    auto again = storage::OpenDatabase(support::ServerUrl(name));
    ASSERT_TRUE(again) << again.error().message;
    db = *again;
    EXPECT_EQ(value(copied), "25000");
    EXPECT_EQ(value("SELECT COUNT(*)::text FROM feed_hosts"), "25000");
    EXPECT_EQ(value("SELECT (to_regclass('feed_hosts_copy') IS NULL)::text"), "true");
    // Every host queued for its set, the copied ones and those copied before.
    EXPECT_EQ(value("SELECT COUNT(DISTINCT (tld, source_host))::text FROM feed_host_dirty"), "25000");
  }
  db->Close();
  support::DropDatabase(name);
}

// A database from before the schedule table: its feeds' schedule is copied on start, the
// claim's indexes move to the new table and the old ones on feeds are dropped.
TEST(OpenDatabase, CopiesTheScheduleOfExistingFeeds) {
  std::string name = support::CreateDatabase("schedule");
  auto opened = storage::OpenDatabase(support::ServerUrl(name));
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<storage::DB> old = *opened;
  auto run = [&](const std::string& sql) { runOn(*old, sql); };
  // The shape an older version left: the claim's indexes on feeds, no schedule table.
  run("DROP TABLE feed_schedule");
  run("DROP TRIGGER schedule_feed_rows_trigger ON feeds");
  run("DROP TRIGGER schedule_feed_rows_update ON feeds");
  run("DROP TRIGGER schedule_feed_rows_truncate ON feeds");
  run("CREATE INDEX idx_feeds_due_check ON feeds(next_crawl_at, no_update DESC) WHERE status = 'pass'");
  run("CREATE INDEX idx_feeds_due_pass ON feeds(no_update DESC, next_crawl_at) WHERE status = 'pass'");
  run("CREATE INDEX idx_feeds_due_retry ON feeds(next_crawl_at) WHERE status = 'hold'");
  run("INSERT INTO feeds (url, discovered_at, status, no_update, next_crawl_at) SELECT 'f' || i || '.test/feed', NOW(), "
      "CASE WHEN i % 3 = 0 THEN 'hold' ELSE 'pass' END, i % 7, NOW() - i * INTERVAL '1 minute' "
      "FROM generate_series(1, 25000) i");
  old->Close();

  auto again = storage::OpenDatabase(support::ServerUrl(name));
  ASSERT_TRUE(again) << again.error().message;
  std::shared_ptr<storage::DB> db = *again;
  auto value = [&](const std::string& sql) { return valueOn(*db, sql); };
  EXPECT_EQ(value("SELECT COUNT(*)::text FROM feeds f JOIN feed_schedule s ON s.url = f.url AND s.status = f.status "
                  "AND s.no_update = f.no_update AND s.next_crawl_at = f.next_crawl_at"),
            "25000");
  EXPECT_EQ(value("SELECT string_agg(indexname || ' on ' || tablename, ', ' ORDER BY indexname) FROM pg_indexes "
                  "WHERE indexname LIKE 'idx_feeds_due%'"),
            "idx_feeds_due_pass on feed_schedule, idx_feeds_due_retry on feed_schedule");
  EXPECT_EQ(value("SELECT reloptions::text FROM pg_class WHERE oid = 'feeds'::regclass"), "{fillfactor=80}");
  db->Close();
  support::DropDatabase(name);
}

// A feed deleted while a start-up copy of the feeds runs is not left behind in the copy. The
// test holds the copy at one of its rows (an uncommitted insert of that row), deletes a feed
// of the same batch meanwhile, then lets the copy go on.
TEST(OpenDatabase, AFeedDeletedWhileTheFeedsAreCopiedIsNotLeftInTheCopy) {
  struct Copy {
    const char* table;
    const char* leftToDo;  // the state an older version left: the copy still to be made
    const char* held;      // the insert of a row the copy comes to after the deleted feed
  };
  const Copy copies[] = {
      {"feed_hosts",
       "TRUNCATE feed_hosts; CREATE TABLE feed_hosts_copy (after TEXT NOT NULL); INSERT INTO feed_hosts_copy VALUES ('')",
       "INSERT INTO feed_hosts VALUES ('f12.test/feed', 'test', 'f12.test', NULL, NULL, 0)"},
      {"feed_schedule",
       "TRUNCATE feed_schedule; CREATE INDEX idx_feeds_due_check ON feeds(next_crawl_at, no_update DESC) "
       "WHERE status = 'pass'",
       "INSERT INTO feed_schedule VALUES ('f12.test/feed', 'pass', 0, NOW())"},
  };
  for (const Copy& copy : copies) {
    SCOPED_TRACE(copy.table);
    std::string name = support::CreateDatabase("copyrace");
    auto opened = storage::OpenDatabase(support::ServerUrl(name));
    ASSERT_TRUE(opened) << opened.error().message;
    std::shared_ptr<storage::DB> old = *opened;
    runOn(*old, "INSERT INTO feeds (url, discovered_at, tld, source_host) SELECT 'f' || i || '.test/feed', NOW(), "
                "'test', 'f' || i || '.test' FROM generate_series(1, 25000) i");
    runOn(*old, copy.leftToDo);
    // Whether, within 10 s, `sessions` of the database's sessions wait for a lock or `done` is set.
    const auto waitFor = [&](int sessions, const std::atomic<bool>& done) {
      for (int i = 0; i < 200 && !done; ++i) {
        if (std::stoi(valueOn(*old, "SELECT COUNT(*)::text FROM pg_stat_activity WHERE datname = current_database() "
                                    "AND wait_event_type = 'Lock'")) >= sessions)
          return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return bool(done);
    };
    auto held = old->Begin();
    ASSERT_TRUE(held) << held.error().message;
    ASSERT_TRUE(held->Exec(copy.held));

    std::shared_ptr<storage::DB> db;
    std::thread start([&] {
      auto again = storage::OpenDatabase(support::ServerUrl(name));
      EXPECT_TRUE(again) << again.error().message;
      if (again) db = *again;
    });
    std::atomic<bool> deleted = false;
    ASSERT_TRUE(waitFor(1, deleted)) << "the copy did not come to the held row";
    std::thread remove([&] {
      runOn(*old, "DELETE FROM feeds WHERE url = 'f1.test/feed'");
      deleted = true;
    });
    // The delete waits for the copy's batch, or is done at once where nothing holds it.
    waitFor(2, deleted);
    ASSERT_TRUE(held->Rollback());
    remove.join();
    start.join();
    ASSERT_TRUE(db);
    EXPECT_EQ(valueOn(*db, std::string("SELECT COUNT(*)::text FROM ") + copy.table), "24999");
    EXPECT_EQ(valueOn(*db, std::string("SELECT COUNT(*)::text FROM ") + copy.table + " WHERE url = 'f1.test/feed'"),
              "0");
    db->Close();
    old->Close();
    support::DropDatabase(name);
  }
}

// Nodes started at once on a new database: every start applies the schema and the index
// builds one after the other, none fails on another's concurrent build.
TEST(OpenDatabase, StartsAtOnceOnANewDatabase) {
  std::string name = support::CreateDatabase("together");
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> starts;
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back([&] {
      auto opened = storage::OpenDatabase(support::ServerUrl(name));
      if (!opened) {
        std::lock_guard lock(mu);
        failures.push_back(opened.error().message);
        return;
      }
      (*opened)->Close();
    });
  }
  for (auto& t : starts) t.join();
  support::DropDatabase(name);
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(OpenDatabase, FailsWithoutTheTldType) {
  std::string name = support::CreateDatabase("bare", true);
  auto opened = storage::OpenDatabase(support::ServerUrl(name));
  support::DropDatabase(name);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message.rfind("failed to create schema: ", 0), 0u) << opened.error().message;
  EXPECT_NE(opened.error().message.find("tld_enum"), std::string::npos);
}

TEST(OpenDatabase, FailsToPingAnUnreachableServer) {
  auto opened = storage::OpenDatabase("postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message.rfind("failed to ping database: ", 0), 0u) << opened.error().message;
  EXPECT_EQ(opened.error().kind, common::ErrorKind::Database) << "the wrap keeps the cause's kind";
}

// The connection settings come from the environment; each case sets exactly its variables.
class ConnectionSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
  static constexpr const char* kNames[] = {"DATABASE_URL", "DB_HOST",     "DB_PORT",         "DB_USER",
                                           "DB_NAME",      "DB_PASSWORD", "DB_PASSWORD_FILE"};
};

TEST_F(ConnectionSettings, DatabaseUrlWinsOverEverything) {
  setenv("DATABASE_URL", "postgres://u@h:1/d", 1);
  setenv("DB_HOST", "other", 1);
  setenv("DB_PASSWORD_FILE", "/nonexistent/file", 1);
  EXPECT_EQ(storage::ResolveConnectionString("").value(), "postgres://u@h:1/d");
  EXPECT_EQ(storage::ResolveConnectionString("postgres://arg").value(), "postgres://arg");
}

TEST_F(ConnectionSettings, DefaultsAndParts) {
  EXPECT_EQ(storage::ResolveConnectionString("").value(),
            "postgres://news_sorvane:@postgres:5432/news_sorvane?sslmode=disable");
  setenv("DB_HOST", "db.local", 1);
  setenv("DB_PORT", "6543", 1);
  setenv("DB_USER", "me", 1);
  setenv("DB_NAME", "news", 1);
  setenv("DB_PORT", "", 1);  // empty counts as unset
  EXPECT_EQ(storage::ResolveConnectionString("").value(), "postgres://me:@db.local:5432/news?sslmode=disable");
}

TEST_F(ConnectionSettings, PasswordFromFileOrVariable) {
  auto dir = support::MakeTempDir("pwfile");
  support::WriteFile(dir / "pw", "s3cret\n");
  setenv("DB_PASSWORD_FILE", (dir / "pw").c_str(), 1);
  EXPECT_EQ(storage::ResolveConnectionString("").value(),
            "postgres://news_sorvane:s3cret@postgres:5432/news_sorvane?sslmode=disable");
  setenv("DB_PASSWORD", "fromvar", 1);
  EXPECT_NE(storage::ResolveConnectionString("").value().find(":fromvar@"), std::string::npos);
  unsetenv("DB_PASSWORD");
  setenv("DB_PASSWORD_FILE", (dir / "missing").c_str(), 1);
  auto missing = storage::ResolveConnectionString("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "failed to read password file: open " + (dir / "missing").string() + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST_F(ConnectionSettings, PasswordWithUrlCharactersStaysParseable) {
  const std::string password = "p@ss/w:rd ?#%+";
  setenv("DB_PASSWORD", password.c_str(), 1);
  std::string url = storage::ResolveConnectionString("").value();
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  ASSERT_NE(options, nullptr) << (error ? error : "");
  std::string host, parsedPassword;
  for (auto* o = options; o->keyword; ++o) {
    if (std::string(o->keyword) == "host" && o->val) host = o->val;
    if (std::string(o->keyword) == "password" && o->val) parsedPassword = o->val;
  }
  PQconninfoFree(options);
  EXPECT_EQ(host, "postgres");
  EXPECT_EQ(parsedPassword, password);
}

}  // namespace
