#include "store/key_index.h"

#include "store/object_slot.h"

namespace sorrel {

std::optional<size_t> KeyIndex::findID(std::string_view id) const {
  auto it = ids_.find(id);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<size_t> KeyIndex::findName(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void KeyIndex::claim(Index& index, std::string_view key, size_t position) {
  auto [it, added] = index.emplace(key, static_cast<uint32_t>(position));
  if (added) return;
  sharedKeys_ = true;
  if (it->second > position) {
    index.erase(it);
    index.emplace(key, static_cast<uint32_t>(position));
  }
}

void KeyIndex::release(Index& index, std::string_view key, size_t position,
                       const std::vector<ObjectSlot>& slots, bool byName) {
  auto it = index.find(key);
  if (it == index.end() || it->second != position) return;
  index.erase(it);
  if (!sharedKeys_) return;
  for (size_t other = 0; other < slots.size(); ++other) {
    std::string_view held = byName ? slots[other].name() : slots[other].id();
    if (other == position || held != key) continue;
    index.emplace(held, static_cast<uint32_t>(other));
    return;
  }
}

std::vector<size_t> KeyIndex::positionsOfID(const std::vector<ObjectSlot>& slots,
                                            std::string_view id) const {
  std::vector<size_t> positions;
  if (!sharedKeys_) {
    if (auto position = findID(id)) positions.push_back(*position);
    return positions;
  }
  for (size_t position = 0; position < slots.size(); ++position) {
    if (slots[position].id() == id) positions.push_back(position);
  }
  return positions;
}

void KeyIndex::add(const std::vector<ObjectSlot>& slots, size_t position) {
  const ObjectSlot& slot = slots[position];
  groups_.add(slots, position);
  claim(ids_, slot.id(), position);
  std::string_view name = slot.name();
  if (!name.empty()) claim(names_, name, position);
}

void KeyIndex::remove(const std::vector<ObjectSlot>& slots, size_t position) {
  const ObjectSlot& slot = slots[position];
  groups_.remove(slots, position);
  release(ids_, slot.id(), position, slots, false);
  std::string_view name = slot.name();
  if (!name.empty()) release(names_, name, position, slots, true);
}

void KeyIndex::rebuild(const std::vector<ObjectSlot>& slots) {
  clear();
  ids_.reserve(slots.size());
  for (size_t position = 0; position < slots.size(); ++position) add(slots, position);
}

void KeyIndex::clear() {
  groups_.clear();
  ids_.clear();
  names_.clear();
  sharedKeys_ = false;
}

}  // namespace sorrel
