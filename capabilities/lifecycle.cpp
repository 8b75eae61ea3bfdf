// promote_capability, deprecate_capability and supersede_capability: moving a
// capability through its lifecycle. None of them looks at the current status.
#include "capabilities/capability_model.h"
#include "capabilities/capability_tools.h"
#include "format/ids.h"
#include "toolkit/capability_lookup.h"

namespace sorrel {

namespace {

// Puts the changed copy back at its position and saves.
Result<Value> storeChanged(App& app, size_t position, const Object& capability) {
  Status taken = app.state.capabilities.replace(position, capability);
  if (!taken.ok()) return taken;
  // On failure the change stays in memory and is written by the next save.
  Status saved = app.save();
  if (!saved.ok()) return Error{saved.message()};
  return capability;
}

}  // namespace

Result<Value> promoteCapability(App& app, Object& args) {
  using capabilities::firstGiven;
  // The gate comes before the lookup: without a justification nothing is
  // even looked at.
  std::string evidence = firstGiven(args, {"evidence_id", "evidence"});
  std::string reason = argString(args, "reason");
  if (!capabilities::holdsObject(args, "authorization") && reason.empty() && evidence.empty()) {
    return fail("promotion requires evidence_id, authorization, or reason");
  }
  auto found = findCapability(app, firstGiven(args, {"id", "capability_id", "record_id"}));
  if (!found.ok()) return Error{found.message()};

  Object capability = std::move(found->object);
  std::string from = argString(capability, "status");
  std::string time = now();
  capability["status"] = "active";
  capability["promoted_at"] = time;
  capability["updated_at"] = time;
  Object transition = {{"at", time},
                       {"evidence_id", evidence},
                       {"from", from},
                       {"reason", reason},
                       {"to", "active"}};
  const Value* old = lookup(capability, "transitions");
  Value transitions = old != nullptr && old->is_array() ? *old : Value::array();
  transitions.push_back(std::move(transition));
  capability["transitions"] = std::move(transitions);
  return storeChanged(app, found->position, capability);
}

Result<Value> deprecateCapability(App& app, Object& args) {
  auto found = findCapability(app, capabilities::firstGiven(args, {"id", "capability_id"}));
  if (!found.ok()) return Error{found.message()};
  Object capability = std::move(found->object);
  std::string time = now();
  capability["status"] = "deprecated";
  capability["deprecated_at"] = time;
  capability["deprecation_reason"] = argString(args, "reason");
  capability["updated_at"] = time;
  return storeChanged(app, found->position, capability);
}

Result<Value> supersedeCapability(App& app, Object& args) {
  using capabilities::firstGiven;
  std::string id = firstGiven(args, {"id", "capability_id"});
  auto found = findCapability(app, id);
  if (!found.ok()) return Error{found.message()};

  std::string successorID = firstGiven(args, {"successor_id", "replacement_id"});
  if (capabilities::holdsObject(args, "successor")) {
    Object successorArgs = *lookup(args, "successor");
    auto drafted = draftCapability(app, successorArgs);
    if (!drafted.ok()) return drafted;
    successorID = argString(*drafted, "id");
    // The draft's save may have taken in other processes' changes, which can
    // move objects; look the capability up again before changing it.
    found = findCapability(app, id);
    if (!found.ok()) return Error{found.message()};
  }
  if (successorID.empty()) return fail("successor or successor_id is required");

  Object capability = std::move(found->object);
  capability["status"] = "superseded";
  capability["superseded_by"] = successorID;
  capability["updated_at"] = now();
  auto stored = storeChanged(app, found->position, capability);
  if (!stored.ok()) return stored;
  return Value{{"capability", std::move(*stored)}, {"successor_id", successorID}};
}

}  // namespace sorrel
