// How the action and run tools describe their arguments to model hosts,
// written next to the handlers that read them (see toolkit/tool_schema.h).
#pragma once

#include "toolkit/tool_schema.h"

namespace sorrel {

extern const ToolSchema kListActionsSchema;
extern const ToolSchema kGetActionSchema;
extern const ToolSchema kCreateActionSchema;
extern const ToolSchema kValidateActionSchema;
extern const ToolSchema kRunActionSchema;
extern const ToolSchema kRunCapabilitySchema;
extern const ToolSchema kStartCapabilityRunSchema;
extern const ToolSchema kRecordRunStepSchema;
extern const ToolSchema kCompleteCapabilityRunSchema;
extern const ToolSchema kListRunsSchema;
extern const ToolSchema kGetRunSchema;

}  // namespace sorrel
