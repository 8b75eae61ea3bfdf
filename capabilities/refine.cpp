// refine_capability: patches a capability in place after preserving its
// current state as a version snapshot.
#include "capabilities/capability_model.h"
#include "capabilities/capability_tools.h"
#include "format/ids.h"
#include "toolkit/capability_lookup.h"

namespace sorrel {

namespace {

// The capability as it is now, under an identifier of its own, tied to the
// capability by "capability_id".
Object versionSnapshot(const Object& capability) {
  Object snapshot = capability;
  snapshot["id"] = newID("capability_version");
  snapshot["capability_id"] = argString(capability, "id");
  snapshot["kind"] = "capability_version";
  snapshot["created_at"] = now();
  return snapshot;
}

}  // namespace

Result<Value> refineCapability(App& app, Object& args) {
  auto found = findCapability(app, firstGiven(args, {"id", "capability_id"}));
  if (!found.ok()) return Error{found.message()};
  Object patch = patchArgument(args, {"id", "capability_id"});
  // A duplicate is refused before the snapshot: a refused refinement that
  // never ran leaves no history behind.
  Status free = app.checkNewID(app.state.capabilities, argString(patch, "id"), found->position);
  if (!free.ok()) return Error{free.message()};

  // Committed with the call, also when the patch is refused below.
  app.addVersionSnapshot(versionSnapshot(found->object));

  Object capability = std::move(found->object);
  mergePatch(capability, patch);
  capability["updated_at"] = now();
  std::vector<std::string> findings = validateCapability(capability);
  // The snapshot row stays even when the patch is refused.
  if (!findings.empty()) return fail("invalid refined capability: " + joinFindings(findings));

  Status taken = app.state.capabilities.replace(found->position, capability);
  if (!taken.ok()) return taken;
  return capability;
}

}  // namespace sorrel
