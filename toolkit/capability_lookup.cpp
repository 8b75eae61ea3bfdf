#include "toolkit/capability_lookup.h"

#include "format/unicode.h"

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
  items.insert(items.end(), std::make_move_iterator(records.begin()),
               std::make_move_iterator(records.end()));
  return items;
}

ObjectList searchCapabilityItems(const App& app, std::string_view query) {
  // Searching each collection uses its cached search text. Records are many
  // and capability records few, so a record's kind is checked before its text
  // is searched or the record copied.
  ObjectList items = searchMaps(app.state.capabilities, query);
  SearchQuery search(query);
  const Collection& records = app.state.records;
  for (size_t i = 0; i < records.size(); ++i) {
    const Object& record = records.at(i);
    if (!equalFold(argString(record, "kind"), "capability")) continue;
    if (!search.blank() && !search.matches(records.searchText(i))) continue;
    items.push_back(record);
  }
  return items;
}

Status checkCapabilityIDFree(const App& app, std::string_view id, std::optional<size_t> self) {
  if (id.empty()) return Status::OK();
  const Collection& capabilities = app.state.capabilities;
  for (size_t position = 0; position < capabilities.size(); ++position) {
    if (self && position == *self) continue;
    std::string held = argString(capabilities.at(position), "id");
    if (held.empty()) held = capabilities.row(position).id;
    if (held == id) return fail("capability already exists: " + std::string(id));
  }
  return Status::OK();
}

}  // namespace sorrel
