#include "store/key_index.h"

#include <algorithm>

#include "store/object_slot.h"

namespace sorrel {

namespace {

constexpr int kKindKey = static_cast<int>(TopLevelKey::kKind);

}  // namespace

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

void KeyIndex::addKind(const ObjectSlot& slot, size_t position) const {
  std::vector<uint32_t>& list = (*kinds_)[std::string(slot.keyText(kKindKey))];
  auto at = std::upper_bound(list.begin(), list.end(), static_cast<uint32_t>(position));
  list.insert(at, static_cast<uint32_t>(position));
}

std::vector<size_t> KeyIndex::positionsOfKind(
    const std::vector<ObjectSlot>& slots,
    const std::function<bool(std::string_view)>& wanted) const {
  if (!kinds_) {
    kinds_ = std::make_unique<Kinds>();
    for (size_t position = 0; position < slots.size(); ++position) {
      addKind(slots[position], position);
    }
  }
  std::vector<size_t> positions;
  for (const auto& [kind, list] : *kinds_) {
    if (wanted(kind)) positions.insert(positions.end(), list.begin(), list.end());
  }
  std::sort(positions.begin(), positions.end());
  return positions;
}

void KeyIndex::add(const std::vector<ObjectSlot>& slots, size_t position) {
  const ObjectSlot& slot = slots[position];
  if (kinds_) addKind(slot, position);
  claim(ids_, slot.id(), position);
  std::string_view name = slot.name();
  if (!name.empty()) claim(names_, name, position);
}

void KeyIndex::remove(const std::vector<ObjectSlot>& slots, size_t position) {
  const ObjectSlot& slot = slots[position];
  if (kinds_) {
    auto group = kinds_->find(std::string(slot.keyText(kKindKey)));
    if (group != kinds_->end()) {
      std::vector<uint32_t>& list = group->second;
      auto at = std::lower_bound(list.begin(), list.end(), static_cast<uint32_t>(position));
      if (at != list.end() && *at == position) list.erase(at);
    }
  }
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
  kinds_.reset();
  ids_.clear();
  names_.clear();
  sharedKeys_ = false;
}

}  // namespace sorrel
