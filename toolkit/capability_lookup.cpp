#include "toolkit/capability_lookup.h"

#include "format/unicode.h"

namespace sorrel {

Result<Found> findCapability(const App& app, std::string_view id) {
  if (id.empty()) return fail("capability id is required");
  auto found = findMapByID(app.state.capabilities, id);
  if (!found.ok()) return fail("capability not found: " + std::string(id));
  return found;
}

bool isCapabilityKind(std::string_view kind) {
  // Ten characters take at least ten bytes: most kinds are told apart by
  // their length alone, which matters when every match of a search is asked.
  return kind.size() >= 10 && equalFold(kind, "capability");
}

ObjectList capabilityItems(const App& app) {
  ObjectList items = app.state.capabilities.toList();
  const Collection& records = app.state.records;
  for (size_t i : records.positionsOfKind(isCapabilityKind)) items.push_back(records.at(i));
  return items;
}

ObjectList searchCapabilityItems(const App& app, std::string_view query) {
  // Records are many and capability records few: only the records of that
  // kind are looked at, and only matches are copied.
  ObjectList items = searchMaps(app.state.capabilities, query);
  const Collection& records = app.state.records;
  SearchQuery search(query);
  for (size_t i : records.positionsOfKind(isCapabilityKind)) {
    if (records.matches(i, search)) items.push_back(records.at(i));
  }
  return items;
}

}  // namespace sorrel
