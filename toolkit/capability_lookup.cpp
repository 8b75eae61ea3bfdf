#include "toolkit/capability_lookup.h"

namespace sorrel {

Result<Found> findCapability(const App& app, std::string_view id) {
  if (id.empty()) return fail("capability id is required");
  auto found = findMapByID(app.state.capabilities, id);
  if (!found.ok()) return fail("capability not found: " + std::string(id));
  return found;
}

ObjectList capabilityItems(const App& app) {
  ObjectList items = app.state.capabilities.toList();
  ObjectList records = filterEquals(app.state.records, TopLevelKey::kKind, "capability");
  items.insert(items.end(), std::make_move_iterator(records.begin()),
               std::make_move_iterator(records.end()));
  return items;
}

ObjectList searchCapabilityItems(const App& app, std::string_view query) {
  // Searching each collection first uses its search text; a match filter
  // after the search keeps the same items in the same order.
  ObjectList items = searchMaps(app.state.capabilities, query);
  ObjectList records = filterEquals(searchMaps(app.state.records, query), "kind", "capability");
  items.insert(items.end(), std::make_move_iterator(records.begin()),
               std::make_move_iterator(records.end()));
  return items;
}

Status checkCapabilityIDFree(const App& app, std::string_view id, std::optional<size_t> self) {
  if (id.empty()) return Status::OK();
  const Collection& capabilities = app.state.capabilities;
  for (size_t position = 0; position < capabilities.size(); ++position) {
    if (self && position == *self) continue;
    std::string held(capabilities.keyText(position, TopLevelKey::kID));
    if (held.empty()) held = capabilities.row(position).id;
    if (held == id) return fail("capability already exists: " + std::string(id));
  }
  return Status::OK();
}

}  // namespace sorrel
