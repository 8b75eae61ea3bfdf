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
  ObjectList records = filterEquals(app.state.records, TopLevelKey::kKind, "capability");
  items.insert(items.end(), std::make_move_iterator(records.begin()),
               std::make_move_iterator(records.end()));
  return items;
}

ObjectList searchCapabilityItems(const App& app, std::string_view query) {
  // Records are many and capability records few: a record's kind is read
  // without reading the record, and only matches are copied.
  ObjectList items = searchMaps(app.state.capabilities, query);
  const Collection& records = app.state.records;
  records.search(SearchQuery(query), [&](size_t i) {
    if (isCapabilityKind(records.keyText(i, TopLevelKey::kKind))) {
      items.push_back(records.at(i));
    }
    return true;
  });
  return items;
}

}  // namespace sorrel
