/*
 * Sorts slot positions into lists by the texts their objects hold, then answers queries by running
 * a predicate over the distinct texts instead of the objects. A grouping is null until chosen()
 * first builds it from all slots; from then on add() and remove() edit its lists in place. Both
 * derive the texts anew through groupedTexts(), so remove() has to see the slot as it was when
 * added. The lists stay ascending and free of duplicates, which the queries rely on.
 */
#include "store/key_groups.h"

#include <algorithm>

#include "format/canonical_json.h"
#include "format/value.h"
#include "store/object_slot.h"

namespace sorrel {

namespace {

// Keeps the list ascending and without repeats: into {2, 5, 9}, 7 goes before 9, while 5 changes
// nothing.
void insertSorted(std::vector<uint32_t>& list, size_t position) {
  auto at = std::lower_bound(list.begin(), list.end(), static_cast<uint32_t>(position));
  if (at == list.end() || *at != position) list.insert(at, static_cast<uint32_t>(position));
}

void eraseSorted(std::vector<uint32_t>& list, size_t position) {
  auto at = std::lower_bound(list.begin(), list.end(), static_cast<uint32_t>(position));
  if (at != list.end() && *at == position) list.erase(at);
}

}  // namespace

std::vector<std::string> groupedTexts(const ObjectSlot& slot, GroupedBy grouping) {
  switch (grouping) {
    case GroupedBy::kKind:
      return {std::string(slot.keyText(static_cast<int>(TopLevelKey::kKind)))};
    case GroupedBy::kSupersededBy:
      return {std::string(slot.keyText(static_cast<int>(TopLevelKey::kSupersededBy)))};
    case GroupedBy::kTags:
      break;
  }
  std::optional<std::string_view> text = slot.valueText(TopLevelValue::kTags);
  std::vector<std::string_view> items;
  // The items are views, so they are copied into strings on return. Without a tags text, or when
  // plainTextItems refuses it, the whole object is parsed instead.
  if (text && plainTextItems(*text, &items)) return {items.begin(), items.end()};
  Object object = slot.read();
  return textList(lookup(object, "tags"));
}

KeyGroups::KeyGroups() = default;
KeyGroups::KeyGroups(KeyGroups&&) noexcept = default;
KeyGroups& KeyGroups::operator=(KeyGroups&&) noexcept = default;
KeyGroups::~KeyGroups() = default;

std::vector<const std::vector<uint32_t>*> KeyGroups::chosen(
    const std::vector<ObjectSlot>& slots, GroupedBy grouping,
    const std::function<bool(std::string_view)>& wanted) const {
  // groups_ is mutable: this const call fills in a missing grouping, so the first query on it
  // writes.
  std::unique_ptr<Groups>& groups = groups_[static_cast<int>(grouping)];
  if (!groups) {
    groups = std::make_unique<Groups>();
    for (size_t position = 0; position < slots.size(); ++position) {
      for (std::string& text : groupedTexts(slots[position], grouping)) {
        std::vector<uint32_t>& list = (*groups)[std::move(text)];
        // Positions come in order; a text an object holds twice counts once.
        if (list.empty() || list.back() != position)
          list.push_back(static_cast<uint32_t>(position));
      }
    }
  }
  std::vector<const std::vector<uint32_t>*> lists;
  for (const auto& [text, list] : *groups) {
    // remove() can empty a list without dropping its map entry, so empty ones are passed over
    // before `wanted` is asked. The pointers lead into the map and hold only until the grouping is
    // cleared.
    if (!list.empty() && wanted(text)) lists.push_back(&list);
  }
  return lists;
}

std::vector<size_t> KeyGroups::positionsWhere(
    const std::vector<ObjectSlot>& slots, GroupedBy grouping,
    const std::function<bool(std::string_view)>& wanted) const {
  std::vector<const std::vector<uint32_t>*> lists = chosen(slots, grouping, wanted);
  if (lists.size() == 1) return {lists[0]->begin(), lists[0]->end()};
  // Several groups may hold one object: their union, marked on a bitmap and
  // read back in order.
  std::vector<uint64_t> marked((slots.size() + 63) / 64);
  // Position 70 sets bit 6 of word 1 and is read back below as 1 * 64 + 6. A position in two lists
  // sets the same bit twice and comes out once.
  for (const std::vector<uint32_t>* list : lists) {
    for (uint32_t position : *list) marked[position / 64] |= uint64_t{1} << (position % 64);
  }
  size_t count = 0;
  for (uint64_t word : marked) count += static_cast<size_t>(__builtin_popcountll(word));
  std::vector<size_t> positions;
  positions.reserve(count);
  for (size_t word = 0; word < marked.size(); ++word) {
    // `bits & (bits - 1)` drops the lowest set bit, so each round gives the next higher position.
    for (uint64_t bits = marked[word]; bits != 0; bits &= bits - 1) {
      positions.push_back(word * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
    }
  }
  return positions;
}

void KeyGroups::markWhere(const std::vector<ObjectSlot>& slots, GroupedBy grouping,
                          const std::function<bool(std::string_view)>& wanted,
                          std::vector<uint64_t>& marked) const {
  for (const std::vector<uint32_t>* list : chosen(slots, grouping, wanted)) {
    // Bits are set and not cleared, so several calls can gather their matches in one bitmap.
    for (uint32_t position : *list) marked[position / 64] |= uint64_t{1} << (position % 64);
  }
}

void KeyGroups::add(const std::vector<ObjectSlot>& slots, size_t position) {
  for (int g = 0; g < kGroupings; ++g) {
    // A grouping not made yet can be skipped: chosen() will read this slot along with the others.
    if (!groups_[g]) continue;
    for (std::string& text : groupedTexts(slots[position], static_cast<GroupedBy>(g))) {
      insertSorted((*groups_[g])[std::move(text)], position);
    }
  }
}

void KeyGroups::remove(const std::vector<ObjectSlot>& slots, size_t position) {
  for (int g = 0; g < kGroupings; ++g) {
    if (!groups_[g]) continue;
    for (const std::string& text : groupedTexts(slots[position], static_cast<GroupedBy>(g))) {
      // find() instead of [] keeps an unknown text from adding a group. A tag the object holds
      // twice comes up twice, and the second erase finds nothing.
      auto group = groups_[g]->find(text);
      if (group != groups_[g]->end()) eraseSorted(group->second, position);
    }
  }
}

void KeyGroups::clear() {
  for (std::unique_ptr<Groups>& groups : groups_) groups.reset();
}

}  // namespace sorrel
