// An open-addressed table from key texts to positions, holding no text of its
// own: each entry is a position and the hash of its key, and the key is read
// where the caller keeps it (`keyAt`), so indexing a million objects makes
// no allocation per object and no copy of their keys. Linear probing, with
// removal by moving the entries that follow back, so no marks of removed
// entries slow later look-ups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sorrel {

// The hash of a key text.
uint64_t keyHash(std::string_view key);

class KeyTable {
 public:
  size_t size() const { return size_; }

  // The position stored under `key`; `keyAt(position)` gives a stored
  // position's key.
  template <typename KeyAt>
  std::optional<uint32_t> find(std::string_view key, const KeyAt& keyAt) const {
    if (size_ == 0) return std::nullopt;
    uint32_t hash = static_cast<uint32_t>(keyHash(key));
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Entry& entry = entries_[at];
      if (entry.position == kEmpty) return std::nullopt;
      if (entry.hash == hash && keyAt(entry.position) == key) return entry.position;
    }
  }

  // Stores `position` under `key` when the key is not stored yet, and gives
  // the entry's position either way (a reference the caller may change).
  template <typename KeyAt>
  uint32_t& insert(std::string_view key, uint32_t position, const KeyAt& keyAt) {
    if ((size_ + 1) * 2 > entries_.size()) grow();
    uint32_t hash = static_cast<uint32_t>(keyHash(key));
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Entry& entry = entries_[at];
      if (entry.position == kEmpty) {
        entry = {hash, position};
        ++size_;
        return entry.position;
      }
      if (entry.hash == hash && keyAt(entry.position) == key) return entry.position;
    }
  }

  // Asks memory for the slot where `key` would be looked for, so that an
  // insert or a look-up of it a little later need not wait.
  void prefetch(std::string_view key) const {
    if (!entries_.empty()) __builtin_prefetch(&entries_[keyHash(key) & mask_]);
  }

  // Removes the entry of `key`.
  template <typename KeyAt>
  void erase(std::string_view key, const KeyAt& keyAt) {
    if (size_ == 0) return;
    uint32_t hash = static_cast<uint32_t>(keyHash(key));
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Entry& entry = entries_[at];
      if (entry.position == kEmpty) return;
      if (entry.hash == hash && keyAt(entry.position) == key) {
        eraseAt(at);
        return;
      }
    }
  }

  // Room for `count` keys without growing.
  void reserve(size_t count);
  void clear();

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Entry {
    uint32_t hash;
    uint32_t position = kEmpty;
  };
  void grow();
  void rehash(size_t capacity);
  void eraseAt(size_t at);

  std::vector<Entry> entries_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace sorrel
