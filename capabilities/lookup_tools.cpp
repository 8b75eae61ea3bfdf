// find_capabilities and get_capability: reading capabilities, including the
// records whose kind is capability.
#include "capabilities/capability_model.h"
#include "capabilities/capability_tools.h"
#include "toolkit/capability_lookup.h"

namespace sorrel {

Result<Value> findCapabilities(App& app, Object& args) {
  std::string query = capabilities::firstGiven(args, {"task", "q", "query"});
  ObjectList found = limitMaps(searchCapabilityItems(app, query), argLimit(args, "limit", 20));
  Value list = capabilities::objectList(found);
  return Value{{"abilities", list}, {"capabilities", list}};
}

Result<Value> getCapability(App& app, Object& args) {
  std::string id = capabilities::firstGiven(args, {"id", "ability_id", "capability_id"});
  // Capabilities come before the records that are capabilities, so a match
  // among them wins.
  auto found = findMapByID(app.state.capabilities, id);
  if (found.ok()) return std::move(found->object);
  ObjectList records = filterEquals(app.state.records, TopLevelKey::kKind, "capability");
  auto record = getByID(records, id, "capability");
  if (!record.ok()) return Error{record.message()};
  return std::move(*record);
}

}  // namespace sorrel
