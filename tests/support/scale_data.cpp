/*
 * Fills the domains, feeds and items tables with random rows in web-like proportions, at a size
 * the caller chooses. FillScaleDatabase drops the plain indexes, loads the tables, builds the
 * indexes again and refreshes the statistics. The load order is fixed by the data: copyDomains
 * returns the hosts that have feeds, copyFeeds draws its sources from them and returns the feed
 * URLs, and copyItems hangs items on those URLs. One generator runs through all three, so adding
 * or removing a draw changes the rows that follow for the same seed.
 */
#include "support/scale_data.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>
#include <string_view>
#include <vector>

namespace support {

namespace {

using storage::Param;
using Rng = std::mt19937_64;

constexpr int64_t kChunk = 20000;  // rows per COPY

// Syllables that the English stemmer leaves alone, so every word keeps a lexeme of its own.
constexpr std::string_view kSyllables[] = {"ka",  "lo",  "mi",  "ru",  "ta",  "vo",  "ni",  "ba",  "do",  "fu",  "gi",
                                           "ho",  "ju",  "ko",  "la",  "mu",  "na",  "po",  "ri",  "zu",  "bar", "dor",
                                           "fin", "gal", "hom", "kir", "lun", "mor", "nat", "pil", "ruk", "tan"};

double uniform(Rng& rng) { return std::uniform_real_distribution<double>(0, 1)(rng); }
// Gives 0 to n - 1. For n of 1 or less it returns 0 without a draw, since the distribution needs a
// range that is not empty.
int64_t below(Rng& rng, int64_t n) { return n <= 1 ? 0 : std::uniform_int_distribution<int64_t>(0, n - 1)(rng); }

// Picks an index by weight.
size_t pick(Rng& rng, const std::vector<double>& cumulative) {
  // Weights 2, 3, 5 arrive as the totals 2, 5, 10. A draw of 0.42 becomes 4.2, whose first larger
  // total is 5, so index 1 is picked. The list must not be empty.
  double u = uniform(rng) * cumulative.back();
  return size_t(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
}

// Turns weights into the running totals pick() needs. They may add up to anything, because pick()
// scales its draw by the last total.
std::vector<double> cumulate(std::vector<double> weights) {
  for (size_t i = 1; i < weights.size(); ++i) weights[i] += weights[i - 1];
  return weights;
}

// A weighted choice among fixed values. The entries of values and cumulative match by position, so
// an index from pick() is valid in both.
template <class T>
struct Mix {
  std::vector<T> values;
  std::vector<double> cumulative;
  Mix(std::initializer_list<std::pair<T, double>> table) {
    std::vector<double> weights;
    for (const auto& [value, weight] : table) {
      values.push_back(value);
      weights.push_back(weight);
    }
    cumulative = cumulate(std::move(weights));
  }
  const T& operator()(Rng& rng) const { return values[pick(rng, cumulative)]; }
};

// Word frequencies follow Zipf's law.
struct Vocabulary {
  std::vector<double> cumulative;
  Vocabulary() {
    std::vector<double> weights(kScaleWords);
    // Rank 0 weighs 1 and rank 1 weighs 1 / 2^1.07, about 0.48, so a few words fill much of the
    // text while the rest stay rare. The + 1 avoids dividing by zero at rank 0.
    for (int r = 0; r < kScaleWords; ++r) weights[size_t(r)] = 1.0 / std::pow(r + 1, 1.07);
    cumulative = cumulate(std::move(weights));
  }
  std::string words(Rng& rng, int count, bool capitalised) const {
    std::string out;
    for (int i = 0; i < count; ++i) {
      std::string w = ScaleWord(int(pick(rng, cumulative)));
      // Words are made of lower-case ASCII syllables and are never empty, so w[0] exists and the
      // shift lands in A to Z.
      if (capitalised) w[0] = char(w[0] - 'a' + 'A');
      out += (i ? " " : "") + w;
    }
    return out;
  }
};

// The explicit +00 fixes the instant whatever time zone the database session uses; time 0 becomes
// 1970-01-01 00:00:00+00.
std::string utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00", &tm);
  return buf;
}

// The zone-less crawl time is the service's local wall clock.
std::string wallClock(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The caller builds value before the share is drawn, so the generator advances by the same draws
// whether or not the value is used.
Param maybe(Rng& rng, double share, const std::string& value) { return uniform(rng) < share ? Param(value) : Param(); }

// Waiting rows go out a chunk at a time.
struct Copier {
  // Held by reference, so the connection must outlive the Copier. Nothing is sent on destruction:
  // whoever adds rows must call flush() at the end, or the last partial chunk is lost.
  storage::Conn& conn;
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<Param>> rows{};
  common::Result<void> add(std::vector<Param> row) {
    rows.push_back(std::move(row));
    // With chunks of 20000, 45000 rows go out as two full copies from here and one of 5000 from
    // the final flush().
    return int64_t(rows.size()) >= kChunk ? flush() : common::Result<void>{};
  }
  common::Result<void> flush() {
    if (rows.empty()) return {};
    auto copied = conn.CopyFrom(table, columns, rows);
    // The outcome is already in copied, so the rows are dropped on failure too and a failed chunk
    // is not sent again.
    rows.clear();
    if (!copied) return std::unexpected(copied.error());
    return {};
  }
};

// The TLDs of the enum, weighted as on the web: a few big ones, then a long tail.
std::vector<double> tldWeights(const std::vector<std::string>& labels) {
  const std::pair<std::string_view, double> big[] = {
      {"com", 46}, {"net", 5},  {"org", 5},  {"de", 5},   {"uk", 3},   {"ru", 3},   {"nl", 2},    {"br", 2},
      {"jp", 1.5}, {"it", 1.5}, {"fr", 1.5}, {"pl", 1.2}, {"in", 1},   {"au", 1},   {"io", 0.8},  {"info", 0.8},
      {"es", 0.8}, {"ca", 0.7}, {"cn", 0.7}, {"ch", 0.5}, {"se", 0.5}, {"be", 0.4}, {"xyz", 0.4}, {"us", 0.4}};
  std::vector<double> weights(labels.size(), 0);
  int tail = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    auto it = std::find_if(std::begin(big), std::end(big), [&](const auto& b) { return b.first == labels[i]; });
    // Only labels outside the table advance tail, so the first of them weighs 0.2 and the fourth
    // 0.1. No weight reaches zero, so any label can turn up.
    weights[i] = it != std::end(big) ? it->second : 0.2 / std::sqrt(++tail);
  }
  return cumulate(std::move(weights));
}

// Where a feed comes from: the host name with its TLD attached, and the TLD alone for the column
// of its own in feeds.
struct DomainKey {
  std::string fullHost;
  std::string tld;
};

common::Result<std::vector<DomainKey>> copyDomains(storage::Conn& conn, Rng& rng, const ScaleSize& size,
                                                   std::time_t now, const Vocabulary& words) {
  // Taking the labels from the enum itself keeps every generated TLD a value that the type
  // accepts.
  auto labels = conn.Query("SELECT enumlabel FROM pg_enum WHERE enumtypid = 'tld_enum'::regtype");
  if (!labels) return std::unexpected(labels.error());
  std::vector<std::string> tlds;
  for (storage::Row row : *labels) tlds.emplace_back(row.text(0));
  // The query sets no order, while tail weights and picks go by position; sorting lets the same
  // seed choose the same TLDs.
  std::sort(tlds.begin(), tlds.end());
  const std::vector<double> tldMix = tldWeights(tlds);
  // Status is drawn apart from the crawl state below, so any pairing can occur, such as a dead
  // domain that is still unchecked.
  const Mix<std::string> status{{"pass", 72}, {"skip", 12}, {"hold", 13}, {"dead", 1.5}, {"drop", 1.5}};
  enum State { Unchecked, Live, Crawled, Failed };
  const Mix<State> state{{Unchecked, 35}, {Live, 3}, {Crawled, 45}, {Failed, 17}};
  const Mix<std::string> errors{{"could not connect", 4},
                                {"dial tcp: lookup host: no such host", 3},
                                {"context deadline exceeded (Client.Timeout exceeded while awaiting headers)", 2},
                                {"tls: failed to verify certificate", 1}};
  const int64_t weeks8 = 8 * 7 * 86400;

  Copier out{conn, "domains", {"host", "tld", "status", "crawled_at", "feeds_found", "last_error", "miss_count"}};
  // Hosts that have feeds, the feeds' sources.
  std::vector<DomainKey> withFeeds;
  for (int64_t i = 0; i < size.domains; ++i) {
    const std::string& tld = tlds[pick(rng, tldMix)];
    std::string host = words.words(rng, 1, false);
    if (uniform(rng) < 0.3) host += "-" + words.words(rng, 1, false);
    // Words repeat often, so the row number is what makes a host unique. Words hold no digits, so
    // the number cannot blend with them.
    host += std::to_string(i);
    if (uniform(rng) < 0.1) host = "blog." + host;
    // The year 1 times are markers, not crawls: second 0 stands for Unchecked and second 1 for
    // Live.
    std::string crawledAt = "0001-01-01 00:00:00";
    Param lastError;
    int misses = 0, feedsFound = 0;
    switch (state(rng)) {
      case Unchecked:
        break;
      case Live:
        crawledAt = "0001-01-01 00:00:01";
        break;
      case Crawled:
        crawledAt = wallClock(now - below(rng, weeks8));
        // An exponential spread with a mean near 2: a draw of 0.5 gives 1.39, cut to 1, so 2
        // feeds. The 1e-9 keeps the logarithm finite when the draw is 0.
        if (uniform(rng) < 0.12) feedsFound = 1 + int(std::min(60.0, -std::log(uniform(rng) + 1e-9) * 2));
        break;
      case Failed:
        // The window is moved an hour ahead, so a few failed domains carry a time that is still to
        // come.
        crawledAt = wallClock(now + 3600 - below(rng, weeks8));
        lastError = errors(rng);
        misses = 1 + int(below(rng, 99));
        break;
    }
    // A host is listed once however many feeds it counts, and copyFeeds picks evenly, so
    // feeds_found need not equal the host's rows in feeds.
    if (feedsFound > 0) withFeeds.push_back({host + "." + tld, tld});
    auto added =
        out.add({host, tld, status(rng), crawledAt, std::to_string(feedsFound), lastError, std::to_string(misses)});
    if (!added) return std::unexpected(added.error());
  }
  if (auto r = out.flush(); !r) return std::unexpected(r.error());
  // copyFeeds indexes into this list, so it must not be empty, and a small run may draw no host
  // with feeds. The fallback host has no row in domains.
  if (withFeeds.empty()) withFeeds.push_back({"example.com", "com"});
  return withFeeds;
}

common::Result<std::vector<std::string>> copyFeeds(storage::Conn& conn, Rng& rng, const ScaleSize& size,
                                                   std::time_t now, const Vocabulary& words,
                                                   const std::vector<DomainKey>& sources) {
  const Mix<Param> type{{"rss", 62}, {"atom", 22}, {"json", 2}, {"unknown", 9}, {Param(), 5}};
  const Mix<std::string> category{{"main", 90}, {"podcast", 5}, {"comments", 5}};
  // An empty string and a default Param are separate entries, so blank and absent languages both
  // occur.
  const Mix<Param> language{{"en", 45}, {"", 10},  {Param(), 15}, {"de", 6}, {"fr", 5},    {"es", 5},
                            {"ja", 3},  {"ru", 3}, {"pt", 3},     {"it", 2}, {"en-US", 2}, {"nl", 1}};
  const Mix<std::string> status{{"pass", 68}, {"hold", 22}, {"skip", 8}, {"dead", 2}};
  const Mix<std::string> publish{{"skip", 55}, {"hold", 43}, {"pass", 2}};
  const Mix<std::string_view> path{{"feed", 40},     {"rss.xml", 20},   {"atom.xml", 10},
                                   {"feed.json", 2}, {"blog/feed", 15}, {"index.xml", 13}};
  Copier out{conn,
             "feeds",
             {"url",        "type",          "category",        "title",          "description", "language",
              "site_url",   "discovered_at", "last_crawled_at", "next_crawl_at",  "etag",        "last_modified",
              "status",     "last_error",    "last_error_at",   "source_url",     "source_host", "tld",
              "item_count", "no_update",     "publish_status",  "publish_account"}};
  std::vector<std::string> urls;
  urls.reserve(size_t(size.feeds));
  for (int64_t i = 0; i < size.feeds; ++i) {
    const DomainKey& source = sources[size_t(below(rng, int64_t(sources.size())))];
    // Hosts and paths repeat, so the number keeps URLs unique. Only the first feed goes without
    // one, so it cannot clash either.
    std::string url = source.fullHost + "/" + std::string(path(rng)) + (i ? "?v=" + std::to_string(i) : "");
    // Four in ten feeds have 0; for the others a draw of 0.5 gives 41. The count also stretches
    // the schedule below: 41 allows a next crawl up to 100 * 42 + 3600 = 7800 seconds ahead.
    const int noUpdate = uniform(rng) < 0.4 ? 0 : int(std::min(1200.0, -std::log(uniform(rng) + 1e-9) * 60));
    const std::time_t lastCrawled = now - below(rng, 2 * 86400);
    // About 3% are due: the loop keeps up with the schedule.
    const std::time_t next =
        uniform(rng) < 0.03 ? now - below(rng, 600) : now + 1 + below(rng, 100 * (noUpdate + 1) + 3600);
    const std::string st = status(rng);
    const std::string pub = publish(rng);
    // Ties the error columns to the status: a feed on hold gets both an error and its time, the
    // others neither.
    const bool failed = st == "hold";
    const double itemShare = uniform(rng);
    // One draw settles three cases: under 0.15 there is no count, from there to 0.25 the count is
    // 0, and above that it is 1 to 200.
    Param itemCount = itemShare < 0.15 ? Param() : Param(std::to_string(itemShare < 0.25 ? 0 : 1 + below(rng, 200)));
    // Values are matched to the column list of out by position, so a change to one needs the same
    // change in the other.
    auto added = out.add({url,
                          type(rng),
                          category(rng),
                          words.words(rng, 2 + int(below(rng, 5)), true),
                          maybe(rng, 0.7, words.words(rng, 5 + int(below(rng, 11)), false)),
                          language(rng),
                          "https://" + source.fullHost + "/",
                          utc(now - below(rng, 12 * 7 * 86400)),
                          maybe(rng, 0.9, utc(lastCrawled)),
                          utc(next),
                          maybe(rng, 0.4, "\"e" + std::to_string(i) + "\""),
                          maybe(rng, 0.3, "Mon, 02 Jan 2026 15:04:05 GMT"),
                          st,
                          failed ? Param("404 Not Found") : Param(),
                          failed ? Param(utc(lastCrawled)) : Param(),
                          source.fullHost + "/",
                          source.fullHost,
                          source.tld,
                          itemCount,
                          std::to_string(noUpdate),
                          pub,
                          pub == "pass" ? Param("did:plc:bench" + std::to_string(i)) : Param()});
    if (!added) return std::unexpected(added.error());
    urls.push_back(std::move(url));
  }
  if (auto r = out.flush(); !r) return std::unexpected(r.error());
  return urls;
}

common::Result<void> copyItems(storage::Conn& conn, Rng& rng, const ScaleSize& size, std::time_t now,
                               const Vocabulary& words, const std::vector<std::string>& feedURLs) {
  Copier out{conn,
             "items",
             {"feed_url", "guid", "title", "link", "description", "content", "author", "pub_date", "discovered_at",
              "tags", "image_urls", "published_at", "published_uri"}};
  const int64_t span = 400 * 86400;  // a little over the year the clean-up keeps
  // Without feeds there is nothing to attach items to, and the table stays empty. Cubing the draw
  // pulls picks to the front of the list: 0.5 becomes 0.125, so half the items fall to the first
  // eighth of the feeds.
  for (int64_t i = 0; i < size.items && !feedURLs.empty(); ++i) {
    // A few big feeds hold many of the items.
    const std::string& feed = feedURLs[size_t(double(feedURLs.size()) * std::pow(uniform(rng), 3))];
    const std::time_t published = now - below(rng, span);
    // About 1% of the items are posted; one flag sets published_at and published_uri, so they are
    // present or absent together.
    const bool posted = uniform(rng) < 0.01;
    // Discovery falls less than a day after publication and is set for every row, while a tenth of
    // the rows lack pub_date.
    auto added = out.add({feed, "g" + std::to_string(i), words.words(rng, 4 + int(below(rng, 7)), false),
                          "https://" + feed + "/post/" + std::to_string(i),
                          maybe(rng, 0.8, words.words(rng, 10 + int(below(rng, 21)), false)),
                          maybe(rng, 0.2, words.words(rng, 30 + int(below(rng, 51)), false)),
                          maybe(rng, 0.3, words.words(rng, 2, true)), maybe(rng, 0.9, utc(published)),
                          utc(published + below(rng, 86400)), maybe(rng, 0.3, "[\"News\"]"),
                          maybe(rng, 0.2, "[\"https://" + feed + "/i.jpg\"]"), posted ? Param(utc(now)) : Param(),
                          posted ? Param("at://did:plc:bench/app.bsky.feed.post/" + std::to_string(i)) : Param()});
    if (!added) return std::unexpected(added.error());
  }
  return out.flush();
}

}  // namespace

// Writes rank as three base-32 digits, lowest first, with a syllable for each: 33 has the digits
// 1, 1, 0 and gives "loloka". Ranks must not be negative, and from 32768 on the words repeat.
std::string ScaleWord(int rank) {
  std::string w;
  for (int i = 0; i < 3; ++i, rank /= 32) w += kSyllables[rank % 32];
  return w;
}

// Works on one connection throughout and returns at the first error, leaving dropped indexes and
// loaded rows as they are, so use it on a database that can be thrown away.
common::Result<void> FillScaleDatabase(storage::DB& db, const ScaleSize& size, uint64_t seed) {
  auto conn = db.Acquire();
  if (!conn) return std::unexpected(conn.error());
  // Indexes not behind a constraint, built again after the load.
  auto indexes = conn->Query(
      "SELECT i.indexname, i.indexdef FROM pg_indexes i WHERE i.schemaname = 'public' "
      "AND i.tablename IN ('domains', 'feeds', 'items') "
      "AND NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conname = i.indexname)");
  if (!indexes) return std::unexpected(indexes.error());
  // The result keeps each index's full CREATE statement, so it can be run again after the drop.
  // Indexes that back a constraint are left out because DROP INDEX refuses them.
  for (storage::Row row : *indexes) {
    if (auto r = conn->Exec("DROP INDEX " + std::string(row.text(0))); !r) return std::unexpected(r.error());
  }
  Rng rng(seed);
  // One clock reading serves all tables, so their times fit together. The times move between runs
  // even with the same seed.
  const std::time_t now = std::time(nullptr);
  const Vocabulary words;
  auto sources = copyDomains(*conn, rng, size, now, words);
  if (!sources) return std::unexpected(sources.error());
  auto feedURLs = copyFeeds(*conn, rng, size, now, words, *sources);
  if (!feedURLs) return std::unexpected(feedURLs.error());
  if (auto r = copyItems(*conn, rng, size, now, words, *feedURLs); !r) return r;
  (void)conn->Exec("SET maintenance_work_mem = '512MB'");
  // Building an index once over the full table costs less than updating it for each loaded row.
  for (storage::Row row : *indexes) {
    if (auto r = conn->Exec(std::string(row.text(1))); !r) return std::unexpected(r.error());
  }
  // VACUUM cannot run inside a transaction block, so none may be open here. It gives the planner
  // fresh statistics and marks pages all-visible, which index-only scans depend on.
  if (auto r = conn->Exec("VACUUM ANALYZE"); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace support
