/*
 * Runs the import of a host list into the domains table and checks both the stored rows and the
 * exact printed lines. A list line is an id, a tab and a host name written from the top label
 * down, and further fields are ignored. Most tests write such a list into a temporary folder, run
 * the import to its end and compare. One test runs it on a thread of its own beside a simulated
 * crawl, because the number of unchecked domains decides when the import may go on. The last test
 * checks the rule for junk names directly.
 */
#include "domains/import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "common/settings.h"
#include "node/crawler.h"
#include "domains/domain_store.h"
#include "support/database.h"
#include "support/paths.h"
#include "support/printed.h"

namespace domains {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using StoredRow = std::tuple<std::string, std::string, std::string>;  // host, status, tld

std::string gzipped(const std::string& text) {
  // compressBound allows for the short zlib wrapper. The extra 32 bytes cover the longer gzip
  // header and trailer, so that one deflate call can finish the stream.
  uLongf size = compressBound(uLong(text.size())) + 32;
  std::string out(size, '\0');
  z_stream z{};
  // Adding 16 to the window size of 15 bits makes zlib write a gzip header and trailer instead of
  // its own.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case, so it is cut to the bytes really written. Without
  // this, zero bytes would follow the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string lines(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& line : list) text += line + "\n";
  return text;
}

// `count` valid lines naming hosts 0.<prefix>.com … (count-1).<prefix>.com.
std::vector<std::string> hostLines(int count, const std::string& prefix = "h") {
  std::vector<std::string> out;
  // With the default prefix, i = 7 gives the id 7 and the name com.h.n7, which the import stores
  // as host n7.h under com.
  for (int i = 0; i < count; ++i) out.push_back(std::to_string(i) + "\tcom." + prefix + ".n" + std::to_string(i));
  return out;
}

class Import : public support::DatabaseTest {
 protected:
  void SetUp() override { TruncateAll(); }
  // gtest builds a new fixture for each test, so each has its own folder, and it is removed here
  // whether the test passed or not.
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The default name ends in .gz even when a test writes plain text under it. Such lists are still
  // read, so the import must go by the content and not by the name.
  std::string write(const std::string& content, const std::string& name = "vertices.txt.gz") {
    std::filesystem::path path = dir / name;
    support::WriteFile(path, content);
    return path.string();
  }

  // Runs the import to its end in batches of 100, with a lead it never reaches, and gives
  // what it printed.
  std::string run(const std::string& path) {
    // The empty stop token can never ask for a stop, so the call returns when the list ends or
    // cannot be read further.
    return support::printedBy([&] { importDomains(c, path, {.batch = 100, .leadDomains = 1000000}, {}); });
  }

  // Returns just the rows still in the state a new import gives them: unchecked, no error, no
  // misses, no feeds. A row with any other default would be missing from the set and fail the
  // comparison. As a set, the result does not depend on row order.
  std::set<StoredRow> stored() {
    std::set<StoredRow> out;
    auto rows = db->Query(
        "SELECT host, status, tld::text FROM domains WHERE crawled_at = '0001-01-01 00:00:00' "
        "AND last_error IS NULL AND miss_count = 0 AND feeds_found = 0");
    EXPECT_TRUE(rows) << rows.error().message;
    for (storage::Row row : *rows) {
      StoredRow r;
      EXPECT_TRUE(row.Scan(&std::get<0>(r), &std::get<1>(r), &std::get<2>(r)));
      out.insert(r);
    }
    return out;
  }

  int64_t count() {
    // Starts at -1, so a failed query cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_TRUE(db->QueryRow("SELECT count(*) FROM domains").Scan(&n));
    return n;
  }

  std::filesystem::path dir = support::MakeTempDir("sorvane-import");
  core::Crawler c{db};
};

TEST_F(Import, GzipAndPlainFilesGiveTheSameRows) {
  std::string list = lines({
      "7\tcom.example.www",
      "8\torg.example.1abc",
      "9\tuk.co.example.news\textra\tfields",
      "10\t  net.a-b \t",
      "11\tcom.sorvane.x-y",
      "12\tio.crlf\r",
      "13\tlocalhost.www",
      "14",
      "15\t",
      "16\t \t com.ignored",
      "",
  });
  // Six rows come from seven counted domains, because localhost is no label of the enum. A leading
  // www is removed. 1abc.example is skipped for its leading digit and a-b for the hyphen in second
  // place, while x-y.sorvane passes because names under the service domain are exempt.
  std::set<StoredRow> expected{
      {"example", "pass", "com"}, {"1abc.example", "skip", "org"}, {"news.example.co", "pass", "uk"},
      {"a-b", "skip", "net"},     {"x-y.sorvane", "pass", "com"},  {"crlf", "pass", "io"},
  };

  std::string plainOut = run(write(list, "plain.txt"));
  EXPECT_EQ(plainOut,
            "Import batch 1: 7 domains (total: 7)\n"
            "Background import complete: 7 domains imported, 4 lines unreadable\n")
      << "the host without a TLD of the enum is left out; the batch still counts in full, and the "
         "four lines without a host field are counted apart";
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(c.domainsImported.load(), 7);

  // Emptied so that the gzip run cannot pass on the rows of the plain run.
  TruncateAll();
  EXPECT_EQ(run(write(gzipped(list))), plainOut);
  EXPECT_EQ(stored(), expected);
}

TEST_F(Import, SkippedLinesDoNotCountTowardTheBatchOfHundred) {
  std::vector<std::string> list;
  for (const std::string& line : hostLines(250)) {
    list.push_back(line);
    // Three unreadable lines follow every third valid one. Inserting them keeps the size a
    // multiple of three, so the pattern holds: 250 valid lines give 83 groups, which makes 249
    // unreadable lines.
    if (list.size() % 3 == 0) list.insert(list.end(), {"99", "98\t", "97\t   "});
  }
  EXPECT_EQ(run(write(gzipped(lines(list)))),
            "Import batch 1: 100 domains (total: 100)\n"
            "Import batch 2: 100 domains (total: 200)\n"
            "Import batch 3: 50 domains (total: 250)\n"
            "Background import complete: 250 domains imported, 249 lines unreadable\n");
  EXPECT_EQ(count(), 250);
  EXPECT_EQ(c.domainsImported.load(), 250);
}

TEST_F(Import, OneUnknownTldStoresTheOtherRowsAndCountsTheWholeBatch) {
  std::vector<std::string> list = hostLines(100);
  list[41] = "41\tnotatld.example";
  EXPECT_EQ(run(write(lines(list))),
            "Import batch 1: 100 domains (total: 100)\n"
            "Background import complete: 100 domains imported, 0 lines unreadable\n");
  EXPECT_EQ(count(), 99);
  EXPECT_EQ(c.domainsImported.load(), 100);
}

TEST_F(Import, ARestartOnAFilledTableAddsNothing) {
  std::string path = write(gzipped(lines(hostLines(150))));
  run(path);
  ASSERT_TRUE(db->Exec("UPDATE domains SET status = 'drop' WHERE host = 'h.n7'"));
  std::set<StoredRow> before = stored();

  // The printed totals count the domains read and not the rows added, so a second run reports 150
  // again while the table keeps its 150 rows.
  EXPECT_EQ(run(path),
            "Import batch 1: 100 domains (total: 100)\n"
            "Import batch 2: 50 domains (total: 150)\n"
            "Background import complete: 150 domains imported, 0 lines unreadable\n");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(count(), 150);
}

TEST_F(Import, LinesUpToOneMebibyteAreReadAndALongerOneEndsTheImport) {
  constexpr size_t kMiB = size_t(1) << 20;
  std::string longest = "1\tcom.longest\t";
  // Padded in the ignored third field to exactly 1048576 bytes, not counting the line break. The
  // next line gets one byte more, so the two lie on either side of the limit.
  longest += std::string(kMiB - longest.size(), 'x');
  std::string tooLong = "2\tcom.toolong\t";
  tooLong += std::string(kMiB + 1 - tooLong.size(), 'x');
  std::string list = lines({"0\tcom.before", longest, tooLong, "3\tcom.after"});

  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "gzip" : "plain");
    TruncateAll();
    // The two domains read before the long line are still stored as a batch, then the error is
    // printed, then the closing total. The host com.after never arrives, which shows that reading
    // ends at the long line instead of passing over it.
    EXPECT_EQ(run(write(compressed ? gzipped(list) : list)),
              "Import batch 1: 2 domains (total: 2)\n"
              "Error reading vertices file: line longer than 1 MiB\n"
              "Background import complete: 2 domains imported, 0 lines unreadable\n");
    EXPECT_EQ(stored(), (std::set<StoredRow>{{"before", "pass", "com"}, {"longest", "pass", "com"}}));
  }
}

TEST_F(Import, ATruncatedGzipStreamEndsWithAReadError) {
  // The list is long enough for full batches to come out before the cut. How many lines survive
  // depends on the compression, so the checks below set bounds and give no exact number.
  std::string whole = gzipped(lines(hostLines(20000)));
  std::string out = run(write(whole.substr(0, whole.size() / 2)));
  EXPECT_THAT(out, StartsWith("Import batch 1: 100 domains (total: 100)\n"));
  EXPECT_THAT(out, HasSubstr("\nError reading vertices file: unexpected end of file\nBackground import complete: "));
  EXPECT_GT(count(), 0);
  EXPECT_LT(count(), 20000);
}

TEST_F(Import, FilesThatCannotBeReadAreReported) {
  struct Case {
    std::string name;
    // A function and not a ready path, because several cases write to the same file name. Each
    // file has to be made just before its own run, or the last one written would serve them all.
    std::function<std::string()> make;  // gives the path to import
    std::string output;
  };
  // A single byte is too short for the gzip mark, so it is read as one line of plain text, and the
  // message then says "line" and not "lines". The broken header is given with its length of 11
  // because it holds a zero byte, at which a plain literal would end.
  std::vector<Case> cases{
      {"empty file", [&] { return write(""); }, "Background import complete: 0 domains imported, 0 lines unreadable\n"},
      {"one byte", [&] { return write("\x1f"); }, "Background import complete: 0 domains imported, 1 line unreadable\n"},
      {"reversed hosts without ids", [&] { return write(lines({"com.example", "org.debian", "uk.co.bbc"})); },
       "Background import complete: 0 domains imported, 3 lines unreadable\n"},
      {"missing file", [&] { return (dir / "absent.txt.gz").string(); },
       "Failed to open vertices file: open " + (dir / "absent.txt.gz").string() + ": no such file or directory\n"},
      {"a folder",
       [&] {
         // Opening a folder for reading succeeds on Linux and the first read fails, so this case
         // gets another message than the missing file.
         std::filesystem::create_directory(dir / "folder");
         return (dir / "folder").string();
       },
       "Failed to peek at file: read " + (dir / "folder").string() + ": is a directory\n"},
      {"gzip magic, broken header", [&] { return write(std::string("\x1f\x8b\x63\x00garbage", 11)); },
       "Failed to create gzip reader: unknown compression method\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(run(tc.make()), tc.output);
  }
  EXPECT_EQ(count(), 0);
}

TEST_F(Import, TheShippedSampleListIsReadWhole) {
  EXPECT_EQ(run((support::SourceDir() / "data" / "vertices-sample.txt").string()),
            "Import batch 1: 30 domains (total: 30)\n"
            "Background import complete: 30 domains imported, 0 lines unreadable\n");
  EXPECT_EQ(count(), 30);
  EXPECT_EQ(stored().count({"blog.rust-lang", "pass", "org"}), 1u);
}

TEST_F(Import, SeedHostsAreAddedOnceWithoutTheJunkRuleAndUncounted) {
  // The leading www is removed, so the first two seeds are the same domain: both are announced,
  // but one row is stored. 1seed passes although a listed name with a leading digit would be
  // skipped. The unknown label gives an error of its own and does not undo the others.
  EXPECT_EQ(support::printedBy([&] {
              ImportTestDomains(c, {"www.example.com", "example.com", "1seed.org", "www.nowhere.notatld"});
            }),
            "Added test domain: example.com\n"
            "Added test domain: example.com\n"
            "Added test domain: 1seed.org\n"
            "Error adding test domain nowhere.notatld: ERROR: invalid input value for enum tld_enum: \"notatld\" "
            "(SQLSTATE 22P02)\n");
  EXPECT_EQ(stored(), (std::set<StoredRow>{{"example", "pass", "com"}, {"1seed", "pass", "org"}}));
  EXPECT_EQ(c.domainsImported.load(), 0);
}

// The crawl's side: what it does to a domain it takes, as its liveness check does.
void takeForCrawl(storage::DB& db, int from, int to) {
  // An empty error marks the domain live, which takes it out of the unchecked ones that the import
  // counts as its lead.
  for (int i = from; i < to; ++i) ASSERT_TRUE(markDomainLive(db, "n" + std::to_string(i) + ".h", "com", ""));
}

TEST_F(Import, TheLeadPausesTheImportUntilTheCrawlTakesDomainsAndARestartNeitherLosesNorDoublesLines) {
  const std::string path = write(gzipped(lines(hostLines(50))));
  // The lead is checked before a batch and does not cut one short. From an empty table, batches of
  // 10 bring the unchecked domains to 10 and then 20, where the import waits.
  const ImportPace pace{.batch = 10, .leadDomains = 20, .recheck = std::chrono::milliseconds(20)};
  auto countSettles = [&](int64_t want) {
    // Waits up to 5 seconds for the wanted count, then another 150 ms, about seven rechecks, to
    // see that the import does not run past it.
    for (int i = 0; i < 250 && count() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // many rechecks: it stays there
    EXPECT_EQ(count(), want);
  };
  {
    // The destructor of a jthread asks for a stop and joins, so the end of this block finishes the
    // first import before the second one starts.
    std::jthread importing([&](std::stop_token stop) { importDomains(c, path, pace, stop); });
    countSettles(20);
    takeForCrawl(*db, 0, 15);  // five unchecked left: one batch makes fifteen, the next twenty-five
    countSettles(40);
  }  // stopped while waiting, as at a restart

  // Its successor reads the list from the top again: the known lines store nothing, and the
  // lead of 25 unchecked holds it until the crawl takes more.
  std::jthread importing([&](std::stop_token stop) { importDomains(c, path, pace, stop); });
  countSettles(40);
  takeForCrawl(*db, 15, 40);
  countSettles(50);
  // The crawl took n0 to n39, so the rows still unchecked are the last ten of the list, n40 to
  // n49.
  std::set<StoredRow> unchecked = stored();
  EXPECT_EQ(unchecked.size(), 10u);
  for (int i = 40; i < 50; ++i) EXPECT_EQ(unchecked.count({"n" + std::to_string(i) + ".h", "pass", "com"}), 1u) << i;
  int64_t live = 0;
  ASSERT_TRUE(db->QueryRow("SELECT count(*) FROM domains WHERE crawled_at = '0001-01-01 00:00:01'").Scan(&live));
  EXPECT_EQ(live, 40) << "a restart leaves the domains the crawl took as they are";
}

TEST(ShouldAutoSkipDomain, SkipsJunkNamesButNeverTheServiceDomain) {
  const std::string service = common::Settings::Get().serviceDomain;
  // A name is junk when it has no dot, starts with a digit or has a hyphen as its second
  // character. So ab-c and -a pass, with their hyphens in third and first place. Names that end in
  // the service domain are exempt, even 1 put directly before it without a dot.
  const struct {
    std::string host;
    bool want;
  } cases[] = {
      {"1example.com", true},
      {"a-b.com", true},
      {"Z-b.com", true},
      {"ab-c.com", false},
      {"localhost", true},
      {"", true},
      {"example.com", false},
      {"-a.com", false},
      {"x-y." + service, false},
      {"1" + service, false},
      {service, false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldAutoSkipDomain(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace domains
