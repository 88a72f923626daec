/*
 * Answers short-link lookups from memory and carries clicks to the database on a separate thread.
 * The cache keeps its codes in a list, and the map's keys are views into that list, so the two
 * change together under the exclusive lock. A click goes from record through the bounded queue to
 * run, which gathers a batch and has write store it in one transaction. Close ends that path with
 * an empty queue entry.
 */
#include "links/short_links.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "common/service_metrics.h"
#include "common/text.h"
#include "links/short_link_store.h"

namespace core {

namespace {

constexpr std::size_t kBatch = 1000;
constexpr auto kGather = std::chrono::milliseconds(100);

}  // namespace

std::optional<std::string> ShortLinkCache::find(std::string_view code) {
  std::shared_lock lock(mu_);
  auto it = entries_.find(code);
  if (it == entries_.end()) return std::nullopt;
  // Setting an atomic flag is possible under the shared lock. Relaxed order is enough because the
  // flag only steers eviction and guards no other data.
  it->second.used.store(true, std::memory_order_relaxed);
  return it->second.url;
}

void ShortLinkCache::put(std::string_view code, std::string_view url) {
  std::unique_lock lock(mu_);
  if (entries_.contains(code)) return;
  order_.emplace_front(code);
  // The key must view the string in the list node, not the caller's text, which may not outlive
  // the call. List nodes stay put, even when spliced.
  auto [added, _] = entries_.try_emplace(order_.front());
  added->second.url = std::string(url);
  added->second.at = order_.begin();
  while (entries_.size() > capacity_) {
    auto oldest = entries_.find(order_.back());
    // With capacity 2 and order c, b, a, where only a was used, a loses its flag and moves to the
    // front, then b is evicted.
    if (oldest->second.used.exchange(false)) {
      order_.splice(order_.begin(), order_, oldest->second.at);
      continue;
    }
    // The map entry goes first, since its key views the string that pop_back destroys.
    entries_.erase(oldest);
    order_.pop_back();
  }
}

// The thread member is declared last, so the queue and the drop counter exist before run starts.
ClickWriter::ClickWriter(std::shared_ptr<storage::DB> db, std::size_t capacity)
    : db_(std::move(db)), queue_(capacity + 1), writer_([this] { run(); }) {}

ClickWriter::~ClickWriter() { Close(); }

void ClickWriter::Close() {
  if (!writer_.joinable()) return;
  queue_.Push(std::nullopt);
  writer_.join();
}

void ClickWriter::record(Click click) {
  if (queue_.TryPush(std::move(click))) return;
  common::metrics::Service().clicksDropped.Inc();
  std::int64_t total = ++dropped_;
  // Counted, and said once per thousand so a flood cannot flood the log as well.
  if (total % 1000 == 1) std::printf("Click queue full: dropped %lld clicks so far\n", static_cast<long long>(total));
}

void ClickWriter::run() {
  for (bool stopping = false; !stopping;) {
    auto taken = queue_.PopUpTo(kBatch, std::chrono::seconds(1));
    // A short pause after a small batch lets clicks gather, so a busy second costs a few
    // writes rather than one wake-up per click.
    if (!taken.empty() && taken.size() < kBatch && taken.back()) std::this_thread::sleep_for(kGather);
    std::vector<Click> batch;
    for (auto& click : taken) {
      // No break here: clicks taken together with the stop entry are still written.
      if (!click) stopping = true;
      else batch.push_back(std::move(*click));
    }
    if (!batch.empty()) write(batch);
  }
}

void ClickWriter::write(const std::vector<Click>& batch) {
  std::vector<ClickRow> rows;
  std::map<std::string, int> counts;
  for (const auto& click : batch) {
    rows.push_back({click.code, storage::toParam(click.at), click.referrer, click.userAgent, click.ipHash});
    // Clicks on a, b, a give three rows but only two counts, a=2 and b=1.
    ++counts[click.code];
  }
  auto fail = [&](const common::Error& error) {
    for (const auto& [code, n] : counts)
      std::printf("Failed to record click for %s: %s\n", code.c_str(), common::EscapeControls(error.message).c_str());
  };
  // One transaction; a connection given back inside a failed one is closed by the pool.
  auto conn = db_->Acquire();
  if (!conn) return fail(conn.error());
  if (auto begun = conn->Exec("BEGIN"); !begun) return fail(begun.error());
  if (auto stored = storeClicks(*conn, rows, {counts.begin(), counts.end()}); !stored) return fail(stored.error());
  if (auto committed = conn->Exec("COMMIT"); !committed) fail(committed.error());
}

}  // namespace core
