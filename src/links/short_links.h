#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/bounded_queue.h"
#include "common/time.h"
#include "storage/db.h"

namespace core {

// The short links the redirects answer from memory, filled on creation and on a first
// lookup. A link never changes its target, so nothing goes stale. When full, the oldest link
// not used since it was last passed over goes (a second chance): lookups, the hot path, only
// share a read lock and set a flag.
class ShortLinkCache {
 public:
  explicit ShortLinkCache(std::size_t capacity) : capacity_(capacity) {}
  std::optional<std::string> find(std::string_view code);
  void put(std::string_view code, std::string_view url);

 private:
  using Order = std::list<std::string>;  // codes, newest first
  struct Entry {
    std::string url;
    Order::iterator at;
    mutable std::atomic<bool> used{false};
  };
  std::size_t capacity_;
  std::shared_mutex mu_;
  Order order_;
  std::unordered_map<std::string_view, Entry> entries_;  // keys view the codes in order_
};

// One click as it is stored.
struct Click {
  std::string code;
  common::Time at;
  std::optional<std::string> referrer;
  std::optional<std::string> userAgent;
  std::string ipHash;
};

// The clicks on their way to the database: a bounded queue that one writer empties in
// batches (one COPY and one count update per batch), so no redirect waits on the database.
// A full queue drops the click and says so.
class ClickWriter {
 public:
  ClickWriter(std::shared_ptr<storage::DB> db, std::size_t capacity);
  // Close.
  ~ClickWriter();
  ClickWriter(const ClickWriter&) = delete;
  ClickWriter& operator=(const ClickWriter&) = delete;

  void record(Click click);
  // Writes what is queued, then stops the writer; once is enough.
  void Close();
  std::int64_t dropped() const { return dropped_; }

 private:
  void run();
  void write(const std::vector<Click>& batch);

  std::shared_ptr<storage::DB> db_;
  common::BoundedQueue<std::optional<Click>> queue_;  // nullopt: stop
  std::atomic<std::int64_t> dropped_{0};
  std::thread writer_;
};

}  // namespace core
