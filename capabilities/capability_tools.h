// Tool handlers for capabilities: drafting, lookup, refinement, promotion and governance.
// Each handler reads its argument object and returns a result value or an error text.
#pragma once

#include "format/result.h"
#include "format/value.h"
#include "toolkit/app.h"

namespace sorrel {

Result<Value> findCapabilities(App& app, Object& args);
Result<Value> getCapability(App& app, Object& args);
Result<Value> draftCapability(App& app, Object& args);
Result<Value> validateCapabilityTool(App& app, Object& args);
Result<Value> refineCapability(App& app, Object& args);
Result<Value> promoteCapability(App& app, Object& args);
Result<Value> deprecateCapability(App& app, Object& args);
Result<Value> supersedeCapability(App& app, Object& args);
Result<Value> governCapability(App& app, Object& args);
Result<Value> findOrCreateCapability(App& app, Object& args);

}  // namespace sorrel
