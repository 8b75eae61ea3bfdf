// govern_capability: whether a capability is valid and, when active, has
// anything to run.
#include "capabilities/capability_model.h"
#include "capabilities/capability_tools.h"
#include "toolkit/capability_lookup.h"

namespace sorrel {

Result<Value> governCapability(App& app, Object& args) {
  Object capability;
  if (holdsObject(args, "capability")) {
    capability = *lookup(args, "capability");
  } else {
    auto found = findCapability(app, firstGiven(args, {"id", "capability_id"}));
    if (!found.ok()) return Error{found.message()};
    capability = std::move(found->object);
  }
  std::vector<std::string> findings = validateCapability(capability);
  // Only an explicit "active" counts here: a missing status reads as draft.
  if (argString(capability, "status") == "active" && argMapSlice(capability, "actions").empty() &&
      argStringSlice(capability, "action_ids").empty()) {
    // A named constant: building the text in place trips a false GCC 12 -Warray-bounds.
    static const std::string kNoActions = "active capability has no actions";
    findings.push_back(kNoActions);
  }
  return validityResult(findings);
}

}  // namespace sorrel
