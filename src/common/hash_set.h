#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace common {

// A set of 64-bit hashes that only grows, for hundreds of millions of entries: sharded
// open addressing with linear probing, 8 bytes a slot at a load of 40–80 % (10–20 bytes an
// entry). Each shard has its own lock, so concurrent inserts rarely wait for each other.
class ConcurrentHashSet64 {
 public:
  ConcurrentHashSet64();

  // Adds the hash; true when it was not there before (one atomic test-and-insert).
  bool Insert(uint64_t hash);
  bool Contains(uint64_t hash) const;
  std::size_t Size() const;
  std::size_t MemoryBytes() const;

 private:
  static constexpr std::size_t kShards = 256;
  struct Shard {
    mutable std::mutex mu;
    std::vector<uint64_t> slots;  // 0 marks an empty slot
    std::size_t used = 0;
  };
  static uint64_t stored(uint64_t hash) { return hash == 0 ? 1 : hash; }
  static void place(std::vector<uint64_t>& slots, uint64_t value);
  Shard& shardOf(uint64_t hash) { return shards_[(hash >> 56) % kShards]; }
  const Shard& shardOf(uint64_t hash) const { return shards_[(hash >> 56) % kShards]; }

  std::array<Shard, kShards> shards_;
};

// The 64-bit hash under which a text (such as a page URL) is kept in such a set.
uint64_t HashText(std::string_view text);

}  // namespace common
