// The positions of a collection's objects grouped by a text they hold: their
// "kind", their "superseded_by", or each of their "tags" (read as a list of
// texts). A grouping is made when first asked for and kept current from then
// on, so a process that never asks never pays for it; a tool then finds the
// few objects of one kind, or every object sharing a tag, without looking at
// the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sorrel {

struct ObjectSlot;

enum class GroupedBy { kKind, kSupersededBy, kTags };

class KeyGroups {
 public:
  KeyGroups();
  KeyGroups(KeyGroups&&) noexcept;
  KeyGroups& operator=(KeyGroups&&) noexcept;
  ~KeyGroups();

  // The positions, in order and each once, of the objects holding a text
  // that `wanted` accepts; `wanted` is asked once per distinct text.
  std::vector<size_t> positionsWhere(const std::vector<ObjectSlot>& slots, GroupedBy grouping,
                                     const std::function<bool(std::string_view)>& wanted) const;
  // Sets bit p of `marked` (a word per 64 positions, at least as many as the
  // slots need) for each such position p.
  void markWhere(const std::vector<ObjectSlot>& slots, GroupedBy grouping,
                 const std::function<bool(std::string_view)>& wanted,
                 std::vector<uint64_t>& marked) const;

  // Notes the slot at `position`, or takes it out (before the slot changes).
  void add(const std::vector<ObjectSlot>& slots, size_t position);
  void remove(const std::vector<ObjectSlot>& slots, size_t position);
  // Forgets every grouping; they are made anew when next asked for.
  void clear();

 private:
  using Groups = std::unordered_map<std::string, std::vector<uint32_t>>;
  static constexpr int kGroupings = 3;
  // The lists of positions of the texts `wanted` accepts; the grouping is
  // made on first use.
  std::vector<const std::vector<uint32_t>*> chosen(
      const std::vector<ObjectSlot>& slots, GroupedBy grouping,
      const std::function<bool(std::string_view)>& wanted) const;

  mutable std::unique_ptr<Groups> groups_[kGroupings];
};

// The texts of a slot's object by which `grouping` groups it: its "kind" or
// "superseded_by" text as keyText gives it, or the texts of its "tags" as
// textList reads them.
std::vector<std::string> groupedTexts(const ObjectSlot& slot, GroupedBy grouping);

}  // namespace sorrel
