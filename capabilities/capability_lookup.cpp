/*
 * Reads capabilities from the app's state, either one by identifier or name, or all of them joined
 * with the matching records.
 */
#include "capabilities/capability_lookup.h"

namespace sorrel {

Result<Found> findCapability(const App& app, std::string_view id) {
  if (id.empty()) return fail("capability id is required");
  auto found = findMapByID(app.state.capabilities.items(), id);
  if (!found.ok()) return fail("capability not found: " + std::string(id));
  return found;
}

ObjectList capabilityItems(const App& app) {
  ObjectList items = app.state.capabilities.items();
  ObjectList records = filterEquals(app.state.records.items(), "kind", "capability");
  // The filtered list is local, so its elements can be moved out without changing the stored
  // records.
  items.insert(items.end(), std::make_move_iterator(records.begin()),
               std::make_move_iterator(records.end()));
  return items;
}

}  // namespace sorrel
