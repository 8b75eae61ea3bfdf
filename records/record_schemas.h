// How the record tools describe their arguments to model hosts, written next
// to the handlers that read them (see toolkit/tool_schema.h).
#pragma once

#include "toolkit/tool_schema.h"

namespace sorrel {

extern const ToolSchema kAgentBootstrapSchema;
extern const ToolSchema kRecordTemplateSchema;
extern const ToolSchema kValidateRecordSchema;
extern const ToolSchema kAuditSlopSchema;
extern const ToolSchema kCaptureLearningSchema;
extern const ToolSchema kRuntimeStatusSchema;
extern const ToolSchema kGetRelevantContextSchema;
extern const ToolSchema kGetBootstrapSchema;
extern const ToolSchema kGetBriefingSchema;
extern const ToolSchema kGetContextPackSchema;
extern const ToolSchema kSubmitRecordSchema;
extern const ToolSchema kRetrieveRecordsSchema;
extern const ToolSchema kGetRecordSchema;
extern const ToolSchema kTransitionRecordSchema;
extern const ToolSchema kPromoteRecordSchema;
extern const ToolSchema kCorrectRecordSchema;
extern const ToolSchema kSupersedeRecordSchema;
extern const ToolSchema kDeprecateRecordSchema;
extern const ToolSchema kRelatedRecordsSchema;
extern const ToolSchema kGovernRecordSchema;
extern const ToolSchema kGovernWorkspaceSchema;

}  // namespace sorrel
