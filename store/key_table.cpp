#include "store/key_table.h"

#include <bit>
#include <cstring>

#include "store/text_arena.h"

namespace sorrel {

uint64_t keyHash(std::string_view key) {
  // Eight bytes at a time, each word mixed in with a multiply; the result is
  // finished so that its low bits, which pick the entry, depend on every byte.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = key.size() * kMul;
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, key.data() + i, 8);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  if (i < key.size()) {
    uint64_t word = 0;
    std::memcpy(&word, key.data() + i, key.size() - i);
    h = (h ^ word) * kMul;
  }
  h ^= h >> 32;
  h *= kMul;
  h ^= h >> 29;
  return h;
}

void KeyTable::reserve(size_t count) {
  size_t capacity = std::bit_ceil(std::max<size_t>(count * 2, 16));
  if (capacity > entries_.size()) rehash(capacity);
}

void KeyTable::clear() {
  entries_.clear();
  entries_.shrink_to_fit();
  mask_ = 0;
  size_ = 0;
}

void KeyTable::grow() { rehash(entries_.empty() ? 16 : entries_.size() * 2); }

void KeyTable::rehash(size_t capacity) {
  std::vector<Entry> old = std::move(entries_);
  // A large table is looked into at random: backed by huge pages, its look-ups
  // miss the address cache far less, and filling it takes a fault every 2 MiB.
  entries_.reserve(capacity);
  adviseHugePages(entries_.data(), capacity * sizeof(Entry));
  entries_.assign(capacity, Entry{});
  mask_ = capacity - 1;
  for (const Entry& entry : old) {
    if (entry.position == kEmpty) continue;
    size_t at = entry.hash & mask_;
    while (entries_[at].position != kEmpty) at = (at + 1) & mask_;
    entries_[at] = entry;
  }
}

void KeyTable::eraseAt(size_t at) {
  // Entries after the freed one that probed past it move back into it, so
  // every entry stays reachable from its home without marks of removals.
  size_t hole = at;
  for (size_t next = (at + 1) & mask_; entries_[next].position != kEmpty;
       next = (next + 1) & mask_) {
    size_t home = entries_[next].hash & mask_;
    // The entry may fill the hole when its home is not in (hole, next].
    bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
    if (movable) {
      entries_[hole] = entries_[next];
      hole = next;
    }
  }
  entries_[hole] = Entry{};
  --size_;
}

}  // namespace sorrel
