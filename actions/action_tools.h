// Tool handlers for actions, their execution, runs and capability execution.
// Each handler reads its argument object and returns a result value or an error text.
#pragma once

#include "format/result.h"
#include "format/value.h"
#include "toolkit/app.h"

namespace sorrel {

Result<Value> listActions(App& app, Object& args);
Result<Value> getAction(App& app, Object& args);
Result<Value> createAction(App& app, Object& args);
Result<Value> validateActionTool(App& app, Object& args);
Result<Value> runAction(App& app, Object& args);
Result<Value> runCapability(App& app, Object& args);
Result<Value> startAbilityRun(App& app, Object& args);
Result<Value> recordRunStep(App& app, Object& args);
Result<Value> completeRun(App& app, Object& args);
Result<Value> listRuns(App& app, Object& args);
Result<Value> getRun(App& app, Object& args);

}  // namespace sorrel
