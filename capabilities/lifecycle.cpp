// promote_capability, deprecate_capability and supersede_capability: moving a
// capability through its lifecycle. None of them looks at the current status.
#include "capabilities/capability_model.h"
#include "capabilities/capability_tools.h"
#include "format/ids.h"
#include "toolkit/capability_lookup.h"

namespace sorrel {

namespace {

// Puts the changed copy back at its position; the call commits it.
Result<Value> storeChanged(App& app, size_t position, const Object& capability) {
  // The position must still be the one the lookup gave. Appending in between does not shift it,
  // but removing an earlier item would make this overwrite another capability.
  Status taken = app.state.capabilities.replace(position, capability);
  if (!taken.ok()) return taken;
  return capability;
}

}  // namespace

Result<Value> promoteCapability(App& app, Object& args) {
  // The gate comes before the lookup: without a justification nothing is
  // even looked at.
  std::string evidence = firstGiven(args, {"evidence_id", "evidence"});
  std::string reason = argString(args, "reason");
  // Authorization counts only as an object with content; plain text or an empty object does not
  // open the gate. Its content is not stored, unlike the reason and the evidence, which go into
  // the transition.
  if (!holdsObject(args, "authorization") && reason.empty() && evidence.empty()) {
    return fail("promotion requires evidence_id, authorization, or reason");
  }
  auto found = findCapability(app, firstGiven(args, {"id", "capability_id", "record_id"}));
  if (!found.ok()) return Error{found.message()};

  Object capability = std::move(found->object);
  // Read before the status is overwritten below, or each transition would claim to start from
  // active. A capability without a status gives an empty text.
  std::string from = argString(capability, "status");
  // One reading of the clock serves all three places, so promoted_at, updated_at and the
  // transition's time are equal.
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
  // The pointer leads into the capability itself, so the list is copied out, extended and then
  // assigned back. A value that is not an array is dropped for a new list, since nothing could be
  // appended to it.
  Value transitions = old != nullptr && old->is_array() ? *old : Value::array();
  transitions.push_back(std::move(transition));
  capability["transitions"] = std::move(transitions);
  return storeChanged(app, found->position, capability);
}

// No justification is needed here, and a missing reason is stored as empty text, replacing one
// from an earlier deprecation. The change is not added to the transitions.
Result<Value> deprecateCapability(App& app, Object& args) {
  auto found = findCapability(app, firstGiven(args, {"id", "capability_id"}));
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
  std::string id = firstGiven(args, {"id", "capability_id"});
  // The lookup comes before any drafting, so an unknown identifier cannot leave a successor
  // behind.
  auto found = findCapability(app, id);
  if (!found.ok()) return Error{found.message()};

  std::string successorID = firstGiven(args, {"successor_id", "replacement_id"});
  bool drafted = false;
  if (holdsObject(args, "successor")) {
    Object successorArgs = *lookup(args, "successor");
    // This appends the successor to the same collection, after the capability being superseded,
    // whose position therefore stays valid. The new identifier takes precedence over a
    // successor_id given alongside.
    auto draft = draftCapability(app, successorArgs);
    if (!draft.ok()) return draft;
    successorID = argString(*draft, "id");
    drafted = true;
  }
  if (successorID.empty()) return fail("successor or successor_id is required");

  Object capability = std::move(found->object);
  capability["status"] = "superseded";
  capability["superseded_by"] = successorID;
  capability["updated_at"] = now();
  auto stored = storeChanged(app, found->position, capability);
  if (!stored.ok()) {
    // Both halves or neither: the drafted successor goes too.
    if (drafted) app.state.capabilities.discardChange(app.state.capabilities.size() - 1);
    return stored;
  }
  return Value{{"capability", std::move(*stored)}, {"successor_id", successorID}};
}

}  // namespace sorrel
