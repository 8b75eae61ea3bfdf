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

std::string joinFindings(const std::vector<std::string>& findings) {
  std::string joined;
  for (const std::string& finding : findings) {
    if (!joined.empty()) joined += "; ";
    joined += finding;
  }
  return joined;
}

}  // namespace

Result<Value> refineCapability(App& app, Object& args) {
  auto found = findCapability(app, capabilities::firstGiven(args, {"id", "capability_id"}));
  if (!found.ok()) return Error{found.message()};
  Object patch = capabilities::patchArgument(args, {"id", "capability_id"});
  // A duplicate is refused before the snapshot: a refused refinement that
  // never ran leaves no history behind.
  Status free = checkCapabilityIDFree(app, argString(patch, "id"), found->position);
  if (!free.ok()) return Error{free.message()};

  Object snapshot = app.normalizeObject(versionSnapshot(found->object), "capability_versions");
  Status written = insertVersion(app, snapshot);
  if (!written.ok()) return Error{written.message()};

  Object capability = std::move(found->object);
  capabilities::mergePatch(capability, patch);
  capability["updated_at"] = now();
  std::vector<std::string> findings = validateCapability(capability);
  // The snapshot row stays even when the patch is refused.
  if (!findings.empty()) return fail("invalid refined capability: " + joinFindings(findings));

  Status taken = app.state.capabilities.replace(found->position, capability);

  if (!taken.ok()) return taken;
  Status saved = app.save();
  if (!saved.ok()) {
    // Within a tool call the snapshot shares the call's transaction, which a
    // failed save rolls back; the snapshot is written again (idempotently) so
    // the history keeps the state before this refinement, which stays in
    // memory and reaches the database with the next save. Its error adds
    // nothing to the save's, which is what the caller needs.
    (void)app.writeRow("capability_versions", snapshot, true);
    return Error{saved.message()};
  }
  return capability;
}

}  // namespace sorrel
