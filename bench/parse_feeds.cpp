// Parses each FILE as the service parses a fetched feed (type detection, then the parser for
// that type), prints one JSON line per file with what was read, then repeats the parsing
// for a while and prints documents and megabytes (10^6 bytes) per second on one core. Files
// whose type is not a feed type are not parsed and count in neither figure; the summary
// says how many files were parsed and how many gave items.
//
//   bench_parse_feeds FILE...

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "parse/parser.h"
#include "recognize/html.h"

namespace {

struct Parsed {
  std::string type;
  feeds::Feed feed;
  std::vector<feeds::Item> items;
};

Parsed parse(std::string_view body, const std::string& url) {
  Parsed p;
  p.feed.URL = url;
  p.type = recognize::detectFeedType(body);
  p.feed.Type = p.type;
  p.items = feeds::parseFeedDocument(body, "", p.feed).value_or(std::vector<feeds::Item>());
  return p;
}

std::string report(const std::string& file, const Parsed& p) {
  common::json::Writer w;
  w.beginObject().field("file", file).field("type", p.type);
  w.key("feed").beginObject();
  w.field("title", p.feed.Title).field("description", p.feed.Description).field("language", p.feed.Language);
  w.field("site_url", p.feed.SiteURL).field("category", p.feed.Category).field("item_count", p.feed.ItemCount);
  w.field("last_build_date", p.feed.LastBuildDate).field("oldest_item_date", p.feed.OldestItemDate);
  w.field("newest_item_date", p.feed.NewestItemDate);
  w.endObject();
  w.key("items").beginArray();
  for (const feeds::Item& item : p.items)
    w.beginObject().field("guid", item.GUID).field("link", item.Link).field("title", item.Title).field("pub_date", item.PubDate).endObject();
  w.endArray().endObject();
  return std::move(w).finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> files;  // name, body
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    std::ostringstream body;
    body << in.rdbuf();
    files.emplace_back(argv[i], body.str());
  }
  // Only documents of a feed type are parsed again below, so only they are measured.
  std::vector<std::pair<std::string, std::string>> parsed;
  size_t totalBytes = 0, withItems = 0;
  for (auto& [name, body] : files) {
    Parsed p = parse(body, name);
    std::fputs(report(name, p).c_str(), stdout);
    if (p.type == "unknown") continue;
    withItems += p.items.empty() ? 0 : 1;
    totalBytes += body.size();
    parsed.emplace_back(std::move(name), std::move(body));
  }
  if (parsed.empty()) {
    std::fprintf(stderr, "no file is a feed\n");
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  const auto minimum = std::chrono::seconds(2);
  size_t rounds = 0, itemsSeen = 0;
  const Clock::time_point start = Clock::now();
  Clock::duration elapsed{};
  do {
    for (const auto& [name, body] : parsed) itemsSeen += parse(body, name).items.size();
    ++rounds;
    elapsed = Clock::now() - start;
  } while (elapsed < minimum);

  double seconds = std::chrono::duration<double>(elapsed).count();
  common::json::Writer w;
  w.beginObject()
      .field("files", files.size())
      .field("files_parsed", parsed.size())
      .field("files_with_items", withItems)
      .field("documents", rounds * parsed.size())
      .field("items", itemsSeen)
      .field("seconds", seconds)
      .field("documents_per_second", double(rounds * parsed.size()) / seconds)
      .field("megabytes_per_second", double(rounds * totalBytes) / 1e6 / seconds)
      .endObject();
  std::fputs(std::move(w).finish().c_str(), stdout);
  return 0;
}
