// The positions of a collection's objects by their "id" and "name" texts
// (the first object holding a key is the one found by it), and, once asked
// for, by their "kind" texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sorrel {

struct ObjectSlot;

class KeyIndex {
 public:
  std::optional<size_t> findID(std::string_view id) const;
  // Empty names are not indexed.
  std::optional<size_t> findName(std::string_view name) const;

  // The positions, in order, of the objects whose "kind" text `wanted`
  // accepts; `wanted` is asked once per distinct kind. The grouping by kind
  // is made on first use and kept current from then on.
  std::vector<size_t> positionsOfKind(const std::vector<ObjectSlot>& slots,
                                      const std::function<bool(std::string_view)>& wanted) const;

  // Indexes the slot at `position` of `slots`.
  void add(const std::vector<ObjectSlot>& slots, size_t position);
  // Takes the slot's entries out; when another object holds the same key, the
  // first of them takes the entry over. Entries point into the slot's texts,
  // so they go before the slot changes.
  void remove(const std::vector<ObjectSlot>& slots, size_t position);
  void rebuild(const std::vector<ObjectSlot>& slots);
  void clear();

 private:
  using Index = std::unordered_map<std::string_view, uint32_t>;
  void claim(Index& index, std::string_view key, size_t position);
  void release(Index& index, std::string_view key, size_t position,
               const std::vector<ObjectSlot>& slots, bool byName);

  using Kinds = std::unordered_map<std::string, std::vector<uint32_t>>;
  void addKind(const ObjectSlot& slot, size_t position) const;

  Index ids_;
  Index names_;
  mutable std::unique_ptr<Kinds> kinds_;
  // Whether two objects may hold one identifier or name (rows written by
  // hand): then removing a key's entry looks for its next holder.
  bool sharedKeys_ = false;
};

}  // namespace sorrel
