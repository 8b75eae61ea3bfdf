/*
 * Counts objects by status, and records also by kind, in one pass over each collection. tally()
 * adds one object's text to a sorted map, tallyValue() turns the finished map into an object, and
 * workspaceBreakdown() assembles the totals. A record whose kind is capability is counted both
 * under records and under capabilities.
 */
#include "records/breakdown.h"

#include <cstdint>
#include <map>
#include <string>

#include "format/unicode.h"

namespace sorrel {

namespace {

using Tally = std::map<std::string, int64_t, std::less<>>;

// Kinds and statuses are read from each object's stored text, without reading
// the object: counting a large workspace costs one pass over its keys.
void tally(Tally& counts, const Collection& collection, size_t position, TopLevelKey key) {
  // The map's transparent comparison lets find() take this view directly, so a string is built
  // only for a text not seen before.
  std::string_view text = collection.keyText(position, key);
  auto found = counts.find(text);
  if (found == counts.end()) {
    counts.emplace(std::string(text), 1);
  } else {
    ++found->second;
  }
}

Value tallyValue(const Tally& counts) {
  // Starting from an object makes an empty tally come out as {} rather than null.
  Value out = Value::object();
  for (const auto& [text, count] : counts) out[text] = count;
  return out;
}

Value statusCounts(const Collection& collection) {
  Tally statuses;
  for (size_t i = 0; i < collection.size(); ++i)
    tally(statuses, collection, i, TopLevelKey::kStatus);
  return Value{{"count", static_cast<int64_t>(collection.size())},
               {"status", tallyValue(statuses)}};
}

}  // namespace

Value workspaceBreakdown(const State& state) {
  const Collection& records = state.records;
  Tally recordStatuses;
  Tally recordKinds;
  Tally capabilityStatuses;
  int64_t capabilities = static_cast<int64_t>(state.capabilities.size());
  for (size_t i = 0; i < state.capabilities.size(); ++i) {
    tally(capabilityStatuses, state.capabilities, i, TopLevelKey::kStatus);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    tally(recordStatuses, records, i, TopLevelKey::kStatus);
    tally(recordKinds, records, i, TopLevelKey::kKind);
    // Case is ignored here but not in the kind tally: a "Capability" record raises the capability
    // total while its kind stays listed as "Capability".
    if (equalFold(records.keyText(i, TopLevelKey::kKind), "capability")) {
      tally(capabilityStatuses, records, i, TopLevelKey::kStatus);
      ++capabilities;
    }
  }
  return Value{
      {"records",
       {{"count", static_cast<int64_t>(records.size())},
        {"status", tallyValue(recordStatuses)},
        {"kind", tallyValue(recordKinds)}}},
      {"capabilities", {{"count", capabilities}, {"status", tallyValue(capabilityStatuses)}}},
      {"runs", statusCounts(state.runs)},
      {"action_receipts", statusCounts(state.fabric.receipts)}};
}

}  // namespace sorrel
