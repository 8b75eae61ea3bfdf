// find_capabilities and get_capability: reading capabilities, including the
// records whose kind is capability.
#include "capabilities/capability_model.h"
#include "capabilities/capability_tools.h"
#include "capabilities/version_history.h"
#include "toolkit/capability_lookup.h"
#include "toolkit/paging.h"

namespace sorrel {

Result<Value> findCapabilities(App& app, Object& args) {
  if (argString(args, "kind") == "capability_version") return listCapabilityVersions(app, args);
  std::string query = firstGiven(args, {"task", "q", "query"});
  ObjectList found = searchCapabilityItems(app, query);
  std::string status = argString(args, "status");
  if (!status.empty()) found = filterEquals(found, "status", status);
  Paging paging = readPaging(args);
  Value list = objectListValue(pageMaps(found, paging.offset, argLimit(args, "limit", 20)));
  Value result{{"abilities", list}, {"capabilities", list}};
  if (paging.requested) result["total"] = static_cast<int64_t>(found.size());
  return result;
}

Result<Value> getCapability(App& app, Object& args) {
  std::string id = firstGiven(args, {"id", "ability_id", "capability_id"});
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
