/*
 * Defines the handlers of action_tools.h so that each one returns an error text with its own name,
 * without reading the app or the argument object. The signatures must match the header exactly, or
 * a definition becomes a separate overload and callers fail to link. A program can hold one
 * definition of each handler, so this cannot be linked beside another file that defines the same
 * ones.
 */
#include "actions/action_tools.h"

namespace sorrel {

Result<Value> listActions(App&, Object&) { return fail("not implemented yet: listActions"); }
Result<Value> getAction(App&, Object&) { return fail("not implemented yet: getAction"); }
Result<Value> createAction(App&, Object&) { return fail("not implemented yet: createAction"); }
Result<Value> validateActionTool(App&, Object&) { return fail("not implemented yet: validateActionTool"); }
Result<Value> runAction(App&, Object&) { return fail("not implemented yet: runAction"); }
Result<Value> runCapability(App&, Object&) { return fail("not implemented yet: runCapability"); }
Result<Value> startAbilityRun(App&, Object&) { return fail("not implemented yet: startAbilityRun"); }
Result<Value> recordRunStep(App&, Object&) { return fail("not implemented yet: recordRunStep"); }
Result<Value> completeRun(App&, Object&) { return fail("not implemented yet: completeRun"); }
Result<Value> listRuns(App&, Object&) { return fail("not implemented yet: listRuns"); }
Result<Value> getRun(App&, Object&) { return fail("not implemented yet: getRun"); }

}  // namespace sorrel
