/*
 * Defines every handler declared in record_tools.h as an immediate failure whose text names the
 * handler, so code that refers to them links and a caller gets an ordinary error result. No
 * handler reads its arguments or changes the App.
 */
#include "records/record_tools.h"

namespace sorrel {

// The parameters are unnamed because they are unused, but their types must match the header
// exactly; a different type would declare a new overload and leave the declared one undefined.
Result<Value> agentBootstrap(App&, Object&) { return fail("not implemented yet: agentBootstrap"); }
Result<Value> recordTemplate(App&, Object&) { return fail("not implemented yet: recordTemplate"); }
Result<Value> validateRecordTool(App&, Object&) { return fail("not implemented yet: validateRecordTool"); }
Result<Value> auditSlop(App&, Object&) { return fail("not implemented yet: auditSlop"); }
Result<Value> captureLearning(App&, Object&) { return fail("not implemented yet: captureLearning"); }
Result<Value> runtimeStatus(App&, Object&) { return fail("not implemented yet: runtimeStatus"); }
Result<Value> getRelevantContext(App&, Object&) { return fail("not implemented yet: getRelevantContext"); }
Result<Value> getBootstrap(App&, Object&) { return fail("not implemented yet: getBootstrap"); }
Result<Value> getBriefing(App&, Object&) { return fail("not implemented yet: getBriefing"); }
Result<Value> getContextPack(App&, Object&) { return fail("not implemented yet: getContextPack"); }
Result<Value> submitRecord(App&, Object&) { return fail("not implemented yet: submitRecord"); }
// This and getRecordTool are also defined in retrieval.cpp. A program may hold only one definition
// of each, so the two files cannot be linked together.
Result<Value> retrieveRecords(App&, Object&) { return fail("not implemented yet: retrieveRecords"); }
Result<Value> getRecordTool(App&, Object&) { return fail("not implemented yet: getRecordTool"); }
Result<Value> transitionRecord(App&, Object&) { return fail("not implemented yet: transitionRecord"); }
Result<Value> promoteRecord(App&, Object&) { return fail("not implemented yet: promoteRecord"); }
Result<Value> correctRecord(App&, Object&) { return fail("not implemented yet: correctRecord"); }
Result<Value> supersedeRecord(App&, Object&) { return fail("not implemented yet: supersedeRecord"); }
Result<Value> deprecateRecord(App&, Object&) { return fail("not implemented yet: deprecateRecord"); }
// The same holds for this one and related.cpp.
Result<Value> relatedRecords(App&, Object&) { return fail("not implemented yet: relatedRecords"); }
Result<Value> governRecord(App&, Object&) { return fail("not implemented yet: governRecord"); }
Result<Value> governWorkspace(App&, Object&) { return fail("not implemented yet: governWorkspace"); }

}  // namespace sorrel
