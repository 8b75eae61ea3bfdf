// Collection: taking in the rows other processes wrote.
#include "store/collection.h"
#include "store/object_slot.h"

namespace sorrel {

ObjectSlot Collection::slotFromRow(StoredText row) {
  if (row.rowID) ++rowIDOverrides_;
  return slotFromStored(std::move(row));
}

std::optional<size_t> Collection::findRow(std::string_view rowID) const {
  if (auto position = findID(rowID); position && rowIDOf(*position) == rowID) return position;
  // Without overrides a row's identifier is its object's own, so a miss in the index is final
  // unless some object is found under an empty identifier. Otherwise only a walk over the slots
  // can tell.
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
  // This runs while the old slot still carries its changed flag, or its position would stay in
  // changed_. The keys too are removed before the slot they describe is overwritten.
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
  // With 2 and 5 changed, removing 3 leaves 2 and 4. The removed position itself was taken out by
  // unmarkChanged above.
  for (size_t& changed : changed_) {
    if (changed > position) --changed;
  }
  keys_.rebuild(slots_);
  search_.remove(slots_, position);
}

}  // namespace sorrel
