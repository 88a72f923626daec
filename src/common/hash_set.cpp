/*
 * Picks a shard by the hash's top byte, then probes its slots in turn under the shard's lock until
 * it meets the value or an empty slot. Nothing is removed, so an empty slot proves absence. Slot
 * counts stay powers of two, which lets a mask wrap the index, and growth keeps empty slots
 * available, without which a probe for an absent value would not end.
 */
#include "common/hash_set.h"

#include <functional>

namespace common {

namespace {
constexpr std::size_t kInitialSlots = 1024;
}

ConcurrentHashSet64::ConcurrentHashSet64() = default;

// Expects a value that is not in the table yet and a table with room; growth uses it to rehash.
void ConcurrentHashSet64::place(std::vector<uint64_t>& slots, uint64_t value) {
  std::size_t mask = slots.size() - 1;
  std::size_t i = std::size_t(value) & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = value;
}

bool ConcurrentHashSet64::Insert(uint64_t hash) {
  // Zero marks an empty slot, so hash 0 is kept as 1 and the two count as one entry.
  uint64_t value = stored(hash);
  Shard& shard = shardOf(hash);
  std::lock_guard lock(shard.mu);
  if (shard.slots.empty()) shard.slots.assign(kInitialSlots, 0);
  std::size_t mask = shard.slots.size() - 1;
  // The shard index uses the top byte and the slot index the low bits, so both spread well.
  for (std::size_t i = std::size_t(value) & mask;; i = (i + 1) & mask) {
    if (shard.slots[i] == value) return false;
    if (shard.slots[i] == 0) {
      shard.slots[i] = value;
      break;
    }
  }
  // Doubles above 80 % load: with 1024 slots the 820th entry gives 4100 > 4096, and the new 2048
  // slots are about 40 % full.
  if (++shard.used * 5 > shard.slots.size() * 4) {
    std::vector<uint64_t> grown(shard.slots.size() * 2, 0);
    for (uint64_t v : shard.slots)
      if (v != 0) place(grown, v);
    shard.slots.swap(grown);
  }
  return true;
}

bool ConcurrentHashSet64::Contains(uint64_t hash) const {
  uint64_t value = stored(hash);
  const Shard& shard = shardOf(hash);
  std::lock_guard lock(shard.mu);
  if (shard.slots.empty()) return false;
  std::size_t mask = shard.slots.size() - 1;
  for (std::size_t i = std::size_t(value) & mask;; i = (i + 1) & mask) {
    if (shard.slots[i] == value) return true;
    if (shard.slots[i] == 0) return false;
  }
}

// Shards are locked in turn, so during concurrent inserts the sum need not match any single
// moment.
std::size_t ConcurrentHashSet64::Size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.used;
  }
  return n;
}

std::size_t ConcurrentHashSet64::MemoryBytes() const {
  std::size_t n = sizeof(*this);
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.slots.capacity() * sizeof(uint64_t);
  }
  return n;
}

uint64_t HashText(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace common
