/*
 * Gives each of the ten capability handlers a body that ignores its application and arguments and
 * returns an error naming the function. A call therefore reads no arguments and stores nothing.
 * The signatures match the full handlers in the neighbouring sources, so one program links either
 * this set or that one, as both together would define the same functions twice.
 */
#include "capabilities/capability_tools.h"

namespace sorrel {

Result<Value> findCapabilities(App&, Object&) { return fail("not implemented yet: findCapabilities"); }
Result<Value> getCapability(App&, Object&) { return fail("not implemented yet: getCapability"); }
Result<Value> draftCapability(App&, Object&) { return fail("not implemented yet: draftCapability"); }
Result<Value> validateCapabilityTool(App&, Object&) { return fail("not implemented yet: validateCapabilityTool"); }
Result<Value> refineCapability(App&, Object&) { return fail("not implemented yet: refineCapability"); }
Result<Value> promoteCapability(App&, Object&) { return fail("not implemented yet: promoteCapability"); }
Result<Value> deprecateCapability(App&, Object&) { return fail("not implemented yet: deprecateCapability"); }
Result<Value> supersedeCapability(App&, Object&) { return fail("not implemented yet: supersedeCapability"); }
Result<Value> governCapability(App&, Object&) { return fail("not implemented yet: governCapability"); }
Result<Value> findOrCreateCapability(App&, Object&) { return fail("not implemented yet: findOrCreateCapability"); }

}  // namespace sorrel
