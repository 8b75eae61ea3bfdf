/*
 * Finds slots by identifier or name through two hash tables that store positions and compare keys
 * by reading them back out of the slots. add() and remove() carry a slot through the groupings,
 * the presence counts and both tables, so remove() must run while the slot still holds what it was
 * added with. When slots share a key, the lowest position holds the entry, and sharedKeys_ sends
 * release() and positionsOfID() to scan the slots for the others.
 */
#include "store/key_index.h"

#include "store/object_slot.h"

namespace sorrel {

namespace {

// Reads the "id" or "name" text of the slot at a position.
auto keyReader(const std::vector<ObjectSlot>& slots, bool byName) {
  // The reader refers to `slots` without copying it, so it must not outlive the vector.
  return [&slots, byName](uint32_t position) {
    return byName ? slots[position].name() : slots[position].id();
  };
}

}  // namespace

std::optional<size_t> KeyIndex::findID(const std::vector<ObjectSlot>& slots,
                                       std::string_view id) const {
  return ids_.find(id, keyReader(slots, false));
}

std::optional<size_t> KeyIndex::findName(const std::vector<ObjectSlot>& slots,
                                         std::string_view name) const {
  if (name.empty()) return std::nullopt;
  return names_.find(name, keyReader(slots, true));
}

void KeyIndex::claim(KeyTable& index, const std::vector<ObjectSlot>& slots, std::string_view key,
                     size_t position, bool byName) {
  uint32_t& held = index.insert(key, static_cast<uint32_t>(position), keyReader(slots, byName));
  // insert() gives a reference to the entry itself. If 7 holds the key and 3 is added, `held` is 7
  // and becomes 3; adding 9 leaves it at 7. Both cases set sharedKeys_, which stays set until
  // clear().
  if (held == position) return;
  sharedKeys_ = true;
  if (held > position) held = static_cast<uint32_t>(position);
}

void KeyIndex::release(KeyTable& index, const std::vector<ObjectSlot>& slots, std::string_view key,
                       size_t position, bool byName) {
  auto reader = keyReader(slots, byName);
  auto held = index.find(key, reader);
  // A position that shares the key without holding the entry has nothing to take out.
  if (!held || *held != position) return;
  index.erase(key, reader);
  if (!sharedKeys_) return;
  // Scanning upwards hands the entry to the lowest remaining holder. `position` is skipped because
  // its slot still shows the key.
  for (size_t other = 0; other < slots.size(); ++other) {
    if (other == position || reader(static_cast<uint32_t>(other)) != key) continue;
    index.insert(key, static_cast<uint32_t>(other), reader);
    return;
  }
}

std::vector<size_t> KeyIndex::positionsOfID(const std::vector<ObjectSlot>& slots,
                                            std::string_view id) const {
  std::vector<size_t> positions;
  if (!sharedKeys_) {
    if (auto position = findID(slots, id)) positions.push_back(*position);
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
  // The bit set of present values is itself the index, with one counter per combination.
  ++presence_[slot.presentValues()];
  claim(ids_, slots, slot.id(), position, false);
  std::string_view name = slot.name();
  if (!name.empty()) claim(names_, slots, name, position, true);
}

void KeyIndex::remove(const std::vector<ObjectSlot>& slots, size_t position) {
  const ObjectSlot& slot = slots[position];
  groups_.remove(slots, position);
  --presence_[slot.presentValues()];
  release(ids_, slots, slot.id(), position, false);
  std::string_view name = slot.name();
  if (!name.empty()) release(names_, slots, name, position, true);
}

size_t KeyIndex::countLacking(unsigned values) const {
  size_t count = 0;
  for (unsigned present = 0; present < presence_.size(); ++present) {
    // With `values` 0b01, the counter at 0b10 is added and those at 0b01 and 0b11 are not; with 0,
    // every object counts.
    if ((present & values) == 0) count += presence_[present];
  }
  return count;
}

void KeyIndex::rebuild(const std::vector<ObjectSlot>& slots) {
  clear();
  ids_.reserve(slots.size());
  addRange(slots, 0, slots.size());
}

void KeyIndex::addRange(const std::vector<ObjectSlot>& slots, size_t begin, size_t end) {
  // Each identifier's text and then its place in the table lie somewhere in
  // memory: both are asked for some objects ahead, so the waits overlap.
  constexpr size_t kTextsAhead = 16, kEntriesAhead = 8;
  for (size_t position = begin; position < end; ++position) {
    if (position + kTextsAhead < end) __builtin_prefetch(slots[position + kTextsAhead].id().data());
    // Hashing the identifier reads its text, so the text is asked for 16 objects ahead and the
    // entry only 8, which gives the text eight rounds to arrive.
    if (position + kEntriesAhead < end) ids_.prefetch(slots[position + kEntriesAhead].id());
    add(slots, position);
  }
}

void KeyIndex::clear() {
  groups_.clear();
  ids_.clear();
  names_.clear();
  sharedKeys_ = false;
  presence_ = {};
}

}  // namespace sorrel
