/*
 * Checks the TLD sync from the download to the database. A local server plays the registry; the
 * sync reads its list, adds missing labels to the enum, and marks the domains and feeds of labels
 * no longer listed as dead. The served lists are built from the labels the enum already has, so a
 * test changes just the labels it is about. The last two tests check the planning of the next
 * sync, which needs nothing but a time and a number of failures.
 */
#include "domains/tld.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "node/crawler.h"
#include "support/printed.h"
#include "support/database.h"
#include "support/http_server.h"

namespace domains {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The registry's list is served locally; settings are read once per process, so the URL
// is in the environment before anything reads them.
support::HttpServer& registry() {
  // Built on the first call, which comes from the initializer below, so the server is already
  // running when its URL is put in the environment.
  static support::HttpServer server;
  return server;
}
const bool kRegistryConfigured = [] {
  setenv("TLD_LIST_URL", registry().url("/TLD/tlds-alpha-by-domain.txt").c_str(), 1);
  return true;
}();

void serve(int status, const std::string& body) {
  // The handler keeps its own copies of status and body, because it answers requests after this
  // function has returned.
  registry().reset();
  registry().onOther([status, body](const support::ServedRequest& req, support::Reply& reply) {
    // Another path gets 404, so a sync that asked for the wrong address would fail instead of
    // passing by chance.
    reply.status = req.path == "/TLD/tlds-alpha-by-domain.txt" ? status : 404;
    reply.headers = {{"Content-Type", "text/plain; charset=UTF-8"}};
    reply.body = body;
  });
}

std::string upper(std::string s) {
  // Changes ASCII letters alone; digits and hyphens in a label stay as they are.
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  return s;
}

// A list in the registry's own layout: version comment, upper case, one label a line.
std::string listOf(const TLDSet& tlds) {
  // The sync must pass over this line: were it taken for a label, the test of an unchanged list
  // would report something to add.
  std::string body = "# Version 2025112600, Last Updated Wed Nov 26 07:07:01 2025 UTC\n";
  for (const std::string& tld : tlds) body += upper(tld) + "\n";
  return body;
}

class TLDSync : public support::DatabaseTest {
 protected:
  void SetUp() override { TruncateAll(); }

  // On an error the failure is recorded and an empty set returned, so the test can go on without
  // reading a missing value.
  TLDSet enumTLDs() {
    auto tlds = getEnumTLDs(c);
    EXPECT_TRUE(tlds) << tlds.error().message;
    return tlds.value_or(TLDSet{});
  }

  std::string sync() {
    return support::printedBy([&] { runTLDSync(c); });
  }

  // Takes a query with one parameter that gives one text value. A NULL comes back as the word
  // NULL, so it cannot be mistaken for an empty status. The batch test also uses it to fetch a
  // count as text.
  std::string status(const std::string& sql, const std::string& key) {
    std::optional<std::string> s;
    auto r = db->QueryRow(sql, key).Scan(&s);
    EXPECT_TRUE(r) << r.error().message;
    return s.value_or("NULL");
  }
  std::string domainStatus(const std::string& host) {
    return status("SELECT status FROM domains WHERE host = $1", host);
  }
  std::string feedStatus(const std::string& url) { return status("SELECT status FROM feeds WHERE url = $1", url); }

  core::Crawler c{db};
};

TEST_F(TLDSync, AnUnchangedListChangesNothing) {
  TLDSet before = enumTLDs();
  // Guards the comparison: with an empty enum, the sets before and after would be equal without
  // proving anything.
  ASSERT_GT(before.size(), 1000u);
  serve(200, listOf(before));
  // The whole output is compared, so a line about new or unofficial labels would fail the test
  // too.
  EXPECT_EQ(sync(),
            "TLD sync: fetching official TLD list from IANA...\n"
            "TLD sync: " +
                std::to_string(before.size()) +
                " official TLDs from IANA\n"
                "TLD sync: " +
                std::to_string(before.size()) +
                " TLDs in enum\n"
                "TLD sync: complete\n");
  EXPECT_EQ(enumTLDs(), before);
}

TEST_F(TLDSync, NewLabelsAreAddedAndCanBeUsedAtOnce) {
  TLDSet before = enumTLDs();
  ASSERT_FALSE(before.contains("example"));
  // The enum must refuse the label first, or the same insert succeeding after the sync would prove
  // nothing.
  EXPECT_FALSE(db->Exec("INSERT INTO domains (host, tld, status) VALUES ('site', 'example', 'pass')"));

  // Padding, blank lines and a label the statement must quote.
  serve(200, listOf(before) + "  EXAMPLE \r\n\n# a later comment\nO'NEIL\n");
  std::string out = sync();
  // Of the lines added to the list, two are labels. The padding and the carriage return are
  // trimmed, the empty line and the later comment are passed over, and the labels are stored in
  // lower case.
  EXPECT_THAT(out, HasSubstr("TLD sync: 2 new TLDs to add\n"));
  EXPECT_THAT(out, HasSubstr("TLD sync: added TLD .example to enum\n"));
  EXPECT_THAT(out, HasSubstr("TLD sync: added TLD .o'neil to enum\n"));
  EXPECT_THAT(out, Not(HasSubstr("unofficial")));
  EXPECT_THAT(out, testing::EndsWith("TLD sync: complete\n"));

  TLDSet after = enumTLDs();
  EXPECT_TRUE(after.contains("example"));
  EXPECT_TRUE(after.contains("o'neil"));
  EXPECT_EQ(after.size(), before.size() + 2);
  // PostgreSQL does not let a new enum value be used before the transaction that added it has
  // committed, so this insert also shows that the sync leaves none open.
  auto inserted = db->Exec("INSERT INTO domains (host, tld, status) VALUES ('site', 'example', 'pass')");
  EXPECT_TRUE(inserted) << inserted.error().message;
}

TEST_F(TLDSync, ARetiredLabelTurnsItsDomainsAndFeedsDeadOnce) {
  TLDSet official = enumTLDs();
  // Leaving zw out of the served list while the enum keeps it makes it a retired label.
  ASSERT_TRUE(official.erase("zw"));
  // Of the four zw domains, d is already dead, so three are marked and counted. The zm rows belong
  // to a label still on the list and must not change.
  for (const char* sql : {
           "INSERT INTO domains (host, tld, status) VALUES ('a', 'zw', 'pass'), ('b', 'zw', 'hold'), "
           "('c', 'zw', 'skip'), ('d', 'zw', 'dead'), ('e', 'zm', 'pass')",
           "INSERT INTO feeds (url, discovered_at, tld, status) VALUES ('a.zw/feed', now(), 'zw', 'pass'), "
           "('c.zw/rss', now(), 'zw', 'hold'), ('e.zm/feed', now(), 'zm', 'pass')",
       }) {
    auto r = db->Exec(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  serve(200, listOf(official));

  std::string out = sync();
  std::string feedsLine = "TLD sync: marked 2 feeds as dead for TLD .zw\n";
  std::string domainsLine = "TLD sync: marked 3 domains as dead for TLD .zw\n";
  EXPECT_THAT(out, HasSubstr("TLD sync: 1 unofficial TLDs found\n"));
  ASSERT_THAT(out, HasSubstr(feedsLine));
  ASSERT_THAT(out, HasSubstr(domainsLine));
  // Feeds are marked before the domains of the same label, and the order of the printed lines
  // shows it.
  EXPECT_LT(out.find(feedsLine), out.find(domainsLine));
  for (const char* host : {"a", "b", "c", "d"}) EXPECT_EQ(domainStatus(host), "dead") << host;
  EXPECT_EQ(domainStatus("e"), "pass");
  EXPECT_EQ(feedStatus("a.zw/feed"), "dead");
  EXPECT_EQ(feedStatus("c.zw/rss"), "dead");
  EXPECT_EQ(feedStatus("e.zm/feed"), "pass");
  EXPECT_TRUE(enumTLDs().contains("zw")) << "labels are never removed";

  // The label is still in the enum and not on the list, so it is found again. No row is left to
  // change, and then no "marked" line is printed.
  std::string again = sync();
  EXPECT_THAT(again, HasSubstr("TLD sync: 1 unofficial TLDs found\n"));
  EXPECT_THAT(again, Not(HasSubstr("marked")));
  EXPECT_THAT(again, Not(HasSubstr("new TLDs")));
  EXPECT_EQ(domainStatus("e"), "pass");
  EXPECT_EQ(feedStatus("e.zm/feed"), "pass");
}

// More rows than one marking batch takes: one line per table with the whole count.
TEST_F(TLDSync, ALargeRetiredLabelIsMarkedInFullWithOneLinePerTable) {
  TLDSet official = enumTLDs();
  ASSERT_TRUE(official.erase("zw"));
  // Every tenth of the 25000 domains is dead from the start, which leaves 22500 to mark. The
  // printed count must be the sum over the batches and must leave out the 2500.
  ASSERT_TRUE(db->Exec("INSERT INTO domains (host, tld, status) SELECT 'h' || i, 'zw', "
                       "CASE WHEN i % 10 = 0 THEN 'dead' ELSE 'pass' END FROM generate_series(1, 25000) i"));
  ASSERT_TRUE(db->Exec("INSERT INTO feeds (url, discovered_at, tld) SELECT 'h' || i || '.zw/f', now(), 'zw' "
                       "FROM generate_series(1, 12000) i"));
  serve(200, listOf(official));
  std::string out = sync();
  EXPECT_THAT(out, HasSubstr("TLD sync: marked 12000 feeds as dead for TLD .zw\n"));
  EXPECT_THAT(out, HasSubstr("TLD sync: marked 22500 domains as dead for TLD .zw\n"));
  // The table was emptied before the test, so the count covers just the rows inserted here, and
  // none may be left unmarked.
  EXPECT_EQ(status("SELECT COUNT(*)::text FROM domains WHERE status <> $1", "dead"), "0");
  EXPECT_EQ(status("SELECT COUNT(*)::text FROM feeds WHERE status <> $1", "dead"), "0");
}

TEST_F(TLDSync, AFailedDownloadSkipsTheSyncWithOneLine) {
  TLDSet before = enumTLDs();
  // The body is a single word that could be read as a label. The unchanged enum shows that the
  // body of a failed reply is not used.
  serve(503, "unavailable");
  EXPECT_EQ(sync(),
            "TLD sync: fetching official TLD list from IANA...\n"
            "TLD sync error: TLD sync failed: unexpected status code: 503\n");
  EXPECT_EQ(enumTLDs(), before);
}

// Rounds as the sync task runs them: the registry fails twice, then answers.
TEST_F(TLDSync, AFailedSyncIsRetriedSoonerEachTimeUntilOneWorks) {
  TLDSet before = enumTLDs();
  // An extra label in the served list shows when a list is really applied: it must be absent after
  // the two failures and present after the success.
  before.insert("sorvaneretry");
  // Carried from round to round: TLDSyncRound takes it by reference, the growing waits depend on
  // it, and a success sets it back to 0.
  int failures = 0;
  struct Round {
    int status;
    std::chrono::minutes retry;  // zero: the next sync is the daily one
  };
  for (const Round& round : {Round{503, std::chrono::minutes(1)}, Round{500, std::chrono::minutes(2)},
                             Round{200, std::chrono::minutes(0)}}) {
    SCOPED_TRACE(round.status);
    serve(round.status, listOf(before));
    const common::Time start = common::Time::Now();
    common::Time next;
    std::string out = support::printedBy([&] { next = TLDSyncRound(c, failures); });
    if (round.retry.count() > 0) {
      EXPECT_THAT(out, HasSubstr("TLD sync error: TLD sync failed: unexpected status code: " +
                                 std::to_string(round.status) + "\n"));
      EXPECT_THAT(out, HasSubstr(" (in " + common::FormatDuration(round.retry) + ")\n"));
      // The round plans from a moment between start and the present, so the next try must lie
      // between those two plus the wait.
      EXPECT_GE(next.instant, start.instant + round.retry);
      EXPECT_LE(next.instant, common::Time::Now().instant + round.retry);
      EXPECT_FALSE(enumTLDs().contains("sorvaneretry"));
    } else {
      EXPECT_THAT(out, HasSubstr("TLD sync: complete\nTLD sync: next sync at "));
      EXPECT_EQ(next.instant, planNextTLDSync(start, 0).at.instant);
      EXPECT_EQ(failures, 0);
      EXPECT_TRUE(enumTLDs().contains("sorvaneretry"));
    }
  }
}

TEST(TLDSyncPlan, RetriesDoubleFromAMinuteToAnHour) {
  const common::Time now = common::Time::FromCivil(2025, 3, 4, 11, 59, 0, 0, 0);
  // The wait is one minute doubled for each further failure and capped at an hour: the sixth gives
  // 32 minutes, and the seventh would give 64 and gets 60. The case of 1000 checks that the
  // doubling does not overflow.
  const std::vector<std::pair<int, std::string>> cases{
      {1, "TLD sync: next try at 2025-03-04T12:00:00Z (in 1m0s)"},
      {2, "TLD sync: next try at 2025-03-04T12:01:00Z (in 2m0s)"},
      {3, "TLD sync: next try at 2025-03-04T12:03:00Z (in 4m0s)"},
      {6, "TLD sync: next try at 2025-03-04T12:31:00Z (in 32m0s)"},
      {7, "TLD sync: next try at 2025-03-04T12:59:00Z (in 1h0m0s)"},
      {1000, "TLD sync: next try at 2025-03-04T12:59:00Z (in 1h0m0s)"},
  };
  for (const auto& [failures, announcement] : cases) {
    SCOPED_TRACE(failures);
    TLDSyncPlan plan = planNextTLDSync(now, failures);
    EXPECT_EQ(plan.announcement, announcement);
    // The text before the time is 22 characters long and a UTC time in this format is 20, so this
    // cuts out the announced time and compares it with the planned one.
    EXPECT_EQ(common::FormatRFC3339(plan.at), plan.announcement.substr(22, 20));
  }
}

TEST(TLDSyncPlan, NextSyncIsAtNoonUtc) {
  struct Case {
    common::Time now;
    std::string announcement;
  };
  // Builds a time in March 2025 from its local clock reading; the offset is in seconds east of
  // UTC.
  auto utc = [](int day, int hour, int minute, int second, int32_t offset = 0) {
    return common::Time::FromCivil(2025, 3, unsigned(day), hour, minute, second, 0, offset);
  };
  // Exactly noon still counts as today, and a minute later means tomorrow. The wait is rounded to
  // the nearest minute: 30 seconds print as 1m0s and 29 as 0s. With an offset, the time is taken
  // to UTC first: 20:00 at eight hours behind is 04:00 on the 5th, so noon is 8 hours away.
  std::vector<Case> cases{
      {utc(4, 11, 59, 0), "TLD sync: next sync at 2025-03-04T12:00:00Z (in 1m0s)"},
      {utc(4, 12, 0, 0), "TLD sync: next sync at 2025-03-04T12:00:00Z (in 0s)"},
      {utc(4, 12, 1, 0), "TLD sync: next sync at 2025-03-05T12:00:00Z (in 23h59m0s)"},
      {utc(4, 11, 59, 30), "TLD sync: next sync at 2025-03-04T12:00:00Z (in 1m0s)"},
      {utc(4, 11, 59, 31), "TLD sync: next sync at 2025-03-04T12:00:00Z (in 0s)"},
      {utc(4, 16, 22, 40, 2 * 3600), "TLD sync: next sync at 2025-03-05T12:00:00Z (in 21h37m0s)"},
      {utc(4, 20, 0, 0, -8 * 3600), "TLD sync: next sync at 2025-03-05T12:00:00Z (in 8h0m0s)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(common::FormatRFC3339(tc.now));
    TLDSyncPlan plan = planNextTLDSync(tc.now, 0);
    EXPECT_EQ(plan.announcement, tc.announcement);
    // The prefix is one character longer here than for a retry, so the time starts at 23.
    EXPECT_EQ(common::FormatRFC3339(plan.at), plan.announcement.substr(23, 20));
  }
}

}  // namespace
}  // namespace domains
