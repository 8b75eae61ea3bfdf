// Collection: what changed since the last save, what the store wrote for each
// row, and giving a change up or laying it back when a save fails.
#include <algorithm>

#include "store/collection.h"
#include "store/object_slot.h"

namespace sorrel {

namespace {

// Integers put in by handlers read back as doubles; a value holding one keeps
// its parsed form, so its text form stays as the handler made it.
bool holdsInteger(const Value& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_structured()) return false;
  for (const Value& child : value) {
    if (holdsInteger(child)) return true;
  }
  return false;
}

}  // namespace

void Collection::markChanged(size_t position) {
  ObjectSlot& slot = slots_[position];
  if (slot.flags & kChanged) return;
  slot.flags |= kChanged;
  changed_.push_back(position);
}

void Collection::unmarkChanged(size_t position) {
  ObjectSlot& slot = slots_[position];
  if (!(slot.flags & kChanged)) return;
  slot.flags &= static_cast<uint16_t>(~kChanged);
  changed_.erase(std::find(changed_.begin(), changed_.end(), position));
}

bool Collection::isChanged(size_t position) const {
  return (slots_.at(position).flags & kChanged) != 0;
}

Collection::Row Collection::row(size_t position) const {
  const ObjectSlot& slot = slots_.at(position);
  Row row{std::string(rowIDOf(position)), emptyObject(), std::nullopt};
  if (slot.extra) {
    if (!slot.extra->generated.is_null()) row.generated = slot.extra->generated;
    row.stepIDs = slot.extra->stepIDs;
  }
  return row;
}

std::optional<std::string_view> Collection::storedText(size_t position) const {
  const ObjectSlot& slot = slots_.at(position);
  if (slot.extra && slot.extra->stored) return std::string_view(*slot.extra->stored);
  if ((slot.flags & kStoredRow) && !(slot.flags & kChanged)) return slot.view();
  return std::nullopt;
}

void Collection::markSaved(std::vector<std::pair<size_t, Row>> written) {
  for (auto& [position, row] : written) {
    ObjectSlot& slot = slots_.at(position);
    slot.flags |= kStoredRow;
    bool hadOverride = slot.extra && slot.extra->rowID;
    bool override = row.id != slot.id();
    if (override || !row.generated.empty() || row.stepIDs || slot.extra) {
      SlotExtra& extra = slot.ensureExtra();
      extra.rowID = override ? std::optional<std::string>(std::move(row.id)) : std::nullopt;
      extra.generated = row.generated.empty() ? Object() : std::move(row.generated);
      extra.stepIDs = std::move(row.stepIDs);
      extra.stored.reset();
    }
    rowIDOverrides_ += static_cast<size_t>(override) - static_cast<size_t>(hadOverride);
  }
  for (size_t position : changed_) {
    ObjectSlot& slot = slots_[position];
    slot.flags &= static_cast<uint16_t>(~kChanged);
    // Once saved, a value is read again from its text when next needed, unless
    // it holds integers, whose text form reading back would change.
    if ((slot.flags & kOwnValue) && !(slot.parsed && holdsInteger(*slot.parsed))) {
      slot.flags &= static_cast<uint16_t>(~kOwnValue);
      parsedPositions_.push_back(position);
    }
  }
  changed_.clear();
  rewrite_ = false;
}

bool Collection::discardChange(size_t position) {
  // A collection replaced as a whole writes every object, changed or not.
  if (!rewrite_ && !(slots_.at(position).flags & kChanged)) return false;
  std::optional<std::string_view> stored = storedText(position);
  if (!stored) {
    remove(position);
    return true;
  }
  auto row = prepareStored(*stored, rowIDOf(position));
  if (!row.ok()) return false;
  takeStored(position, std::move(*row));
  return true;
}

void Collection::restorePending(std::optional<size_t> position, Object object, const Row& row,
                                std::optional<std::string> storedText) {
  // The object was accepted when it was first changed, so it is accepted again.
  auto made = slotFromObject(std::move(object), kind_);
  if (!made.ok()) return;
  ObjectSlot slot = std::move(*made);
  if (!row.id.empty()) {
    slot.flags |= kStoredRow;
    if (row.id != slot.id()) {
      slot.ensureExtra().rowID = row.id;
      ++rowIDOverrides_;
    }
  }
  if (!row.generated.empty()) slot.ensureExtra().generated = row.generated;
  if (row.stepIDs) slot.ensureExtra().stepIDs = row.stepIDs;
  if (storedText) slot.ensureExtra().stored = std::move(storedText);
  if (!position) {
    push(std::move(slot));
    markChanged(slots_.size() - 1);
    return;
  }
  keys_.remove(slots_, *position);
  ObjectSlot& old = slots_[*position];
  if (old.extra && old.extra->rowID) --rowIDOverrides_;
  old.extra.reset();
  old.flags &= static_cast<uint16_t>(~(kStoredRow | kChanged));
  place(*position, std::move(slot));
  markChanged(*position);
}

}  // namespace sorrel
