// Tool handlers for records: capture, lifecycle, wording audit, bootstrap and context.
// Each handler reads its argument object and returns a result value or an error text.
#pragma once

#include "format/result.h"
#include "format/value.h"
#include "toolkit/app.h"

namespace sorrel {

Result<Value> agentBootstrap(App& app, Object& args);
Result<Value> recordTemplate(App& app, Object& args);
Result<Value> validateRecordTool(App& app, Object& args);
Result<Value> auditSlop(App& app, Object& args);
Result<Value> captureLearning(App& app, Object& args);
Result<Value> runtimeStatus(App& app, Object& args);
Result<Value> getRelevantContext(App& app, Object& args);
Result<Value> getBootstrap(App& app, Object& args);
Result<Value> getBriefing(App& app, Object& args);
Result<Value> getContextPack(App& app, Object& args);
Result<Value> submitRecord(App& app, Object& args);
Result<Value> retrieveRecords(App& app, Object& args);
Result<Value> getRecordTool(App& app, Object& args);
Result<Value> transitionRecord(App& app, Object& args);
Result<Value> promoteRecord(App& app, Object& args);
Result<Value> correctRecord(App& app, Object& args);
Result<Value> supersedeRecord(App& app, Object& args);
Result<Value> deprecateRecord(App& app, Object& args);
Result<Value> relatedRecords(App& app, Object& args);
Result<Value> governRecord(App& app, Object& args);
Result<Value> governWorkspace(App& app, Object& args);

}  // namespace sorrel
