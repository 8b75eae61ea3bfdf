// How the capability tools describe their arguments to model hosts, written
// next to the handlers that read them (see toolkit/tool_schema.h).
#pragma once

#include "toolkit/tool_schema.h"

namespace sorrel {

extern const ToolSchema kFindCapabilitiesSchema;
extern const ToolSchema kGetCapabilitySchema;
extern const ToolSchema kDraftCapabilitySchema;
extern const ToolSchema kValidateCapabilitySchema;
extern const ToolSchema kRefineCapabilitySchema;
extern const ToolSchema kPromoteCapabilitySchema;
extern const ToolSchema kDeprecateCapabilitySchema;
extern const ToolSchema kSupersedeCapabilitySchema;
extern const ToolSchema kGovernCapabilitySchema;
extern const ToolSchema kFindOrCreateCapabilitySchema;

}  // namespace sorrel
