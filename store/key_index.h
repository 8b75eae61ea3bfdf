// The positions of a collection's objects by their "id" and "name" texts
// (the first object holding a key is the one found by it), and the groupings
// of key_groups.h, kept current with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "format/canonical_json.h"
#include "store/key_groups.h"
#include "store/key_table.h"

namespace sorrel {

struct ObjectSlot;

class KeyIndex {
 public:
  // `slots` are the objects indexed, whose key texts the index reads.
  std::optional<size_t> findID(const std::vector<ObjectSlot>& slots, std::string_view id) const;
  // Empty names are not indexed.
  std::optional<size_t> findName(const std::vector<ObjectSlot>& slots, std::string_view name) const;

  // Every position whose "id" text is `id`, in order.
  std::vector<size_t> positionsOfID(const std::vector<ObjectSlot>& slots,
                                    std::string_view id) const;
  const KeyGroups& groups() const { return groups_; }
  // How many objects hold none of the top-level values whose bits `values`
  // sets (ObjectSlot::presentValues).
  size_t countLacking(unsigned values) const;

  // Indexes the slot at `position` of `slots`.
  void add(const std::vector<ObjectSlot>& slots, size_t position);
  // Takes the slot's entries out; when another object holds the same key, the
  // first of them takes the entry over. Entries point into the slot's texts,
  // so they go before the slot changes.
  void remove(const std::vector<ObjectSlot>& slots, size_t position);
  void rebuild(const std::vector<ObjectSlot>& slots);
  // Indexes the slots from `begin` to `end`, as add() does one by one.
  void addRange(const std::vector<ObjectSlot>& slots, size_t begin, size_t end);
  // Room for `objects` identifiers, for objects added one by one.
  void reserve(size_t objects) { ids_.reserve(objects); }
  void clear();

 private:
  void claim(KeyTable& index, const std::vector<ObjectSlot>& slots, std::string_view key,
             size_t position, bool byName);
  void release(KeyTable& index, const std::vector<ObjectSlot>& slots, std::string_view key,
               size_t position, bool byName);

  KeyTable ids_;
  KeyTable names_;
  KeyGroups groups_;
  // Whether two objects may hold one identifier or name (rows written by
  // hand): then removing a key's entry looks for its next holder.
  bool sharedKeys_ = false;
  // How many objects hold each set of present top-level values.
  std::array<size_t, size_t{1} << kTopLevelValues> presence_ = {};
};

}  // namespace sorrel
