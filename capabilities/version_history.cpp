#include "capabilities/version_history.h"

#include "capabilities/capability_model.h"
#include "toolkit/paging.h"

namespace sorrel {

Result<Value> listCapabilityVersions(App& app, const Object& args) {
  auto rows = app.loadTable("capability_versions");
  if (!rows.ok()) return Error{rows.message()};
  std::string capability = argString(args, "capability_id");
  ObjectList snapshots;
  if (capability.empty()) {
    snapshots = std::move(*rows);
  } else {
    for (Object& row : *rows) {
      if (argString(row, "capability_id") == capability) snapshots.push_back(std::move(row));
    }
  }
  snapshots = searchMaps(snapshots, capabilities::firstGiven(args, {"task", "q", "query"}));
  ObjectList page = pageMaps(snapshots, readPaging(args).offset, argLimit(args, "limit", 20));
  return Value{{"versions", capabilities::objectList(page)},
               {"count", static_cast<int64_t>(snapshots.size())}};
}

}  // namespace sorrel
