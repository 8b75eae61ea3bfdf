// Collection: loading a table, and taking in the rows other processes wrote.
#include <sys/mman.h>

#include <cstdint>

#include "store/collection.h"
#include "store/object_slot.h"

namespace sorrel {

ObjectSlot Collection::slotFromRow(StoredText row) {
  if (row.rowID) ++rowIDOverrides_;
  return slotFromStored(std::move(row));
}

void Collection::clear() {
  slots_.clear();
  arena_.clear();
  search_.clear();
  keys_.clear();
  changed_.clear();
  parsedPositions_.clear();
  rowIDOverrides_ = 0;
  rewrite_ = false;
}

Status Collection::loadRow(std::string_view data, std::string_view rowID) {
  auto row = prepareStoredIn(data, rowID, arena_);
  if (!row.ok()) return row.status();
  slots_.push_back(slotFromRow(std::move(*row)));
  return Status::OK();
}

void Collection::reserve(size_t rows) {
  // Room for the objects added after the load as well: growing the slots
  // past their room moves them all into a new block twice as large, which for
  // a large workspace holds both blocks at once. Room not yet used is not
  // backed by memory.
  slots_.reserve(rows + rows / 8 + 64);
  // A large table's slots take a hundred bytes an object: backed by huge
  // pages, filling them costs a fault every 2 MiB instead of every 4 KiB.
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  auto begin = reinterpret_cast<uintptr_t>(slots_.data());
  uintptr_t end = begin + slots_.capacity() * sizeof(ObjectSlot);
  uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t last = end & ~(kHugePage - 1);
  if (last > first) {
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

void Collection::finishLoad(const std::vector<uint32_t>& order) {
  bool inOrder = true;
  for (size_t i = 0; i < order.size() && inOrder; ++i) inOrder = order[i] == i;
  if (!inOrder) {
    std::vector<ObjectSlot> ordered;
    ordered.reserve(slots_.size());
    for (uint32_t position : order) ordered.push_back(std::move(slots_[position]));
    slots_ = std::move(ordered);
  }
  keys_.rebuild(slots_);
  search_.rebuild(slots_);
}

std::optional<size_t> Collection::findRow(std::string_view rowID) const {
  if (auto position = findID(rowID); position && rowIDOf(*position) == rowID) return position;
  if (rowIDOverrides_ == 0 && !findID("")) return std::nullopt;
  for (size_t position = 0; position < slots_.size(); ++position) {
    if (rowIDOf(position) == rowID) return position;
  }
  return std::nullopt;
}

void Collection::takeStored(std::optional<size_t> position, StoredText row) {
  ObjectSlot slot = slotFromRow(std::move(row));
  if (!position) {
    push(std::move(slot));
    return;
  }
  unmarkChanged(*position);
  keys_.remove(slots_, *position);
  ObjectSlot& old = slots_[*position];
  // The stored row replaces whatever this process noted of the object.
  if (old.extra && old.extra->rowID) --rowIDOverrides_;
  old.extra.reset();
  old.flags &= static_cast<uint16_t>(~(kStoredRow | kOwnValue));
  place(*position, std::move(slot));
}

void Collection::remove(size_t position) {
  unmarkChanged(position);
  dropParsed();
  if (slots_[position].extra && slots_[position].extra->rowID) --rowIDOverrides_;
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(position));
  for (size_t& changed : changed_) {
    if (changed > position) --changed;
  }
  keys_.rebuild(slots_);
  search_.remove(slots_, position);
}

}  // namespace sorrel
