// How the artifact tools describe their arguments to model hosts, written next
// to the handlers that read them (see toolkit/tool_schema.h).
#pragma once

#include "toolkit/tool_schema.h"

namespace sorrel {

extern const ToolSchema kStoreArtifactSchema;
extern const ToolSchema kSearchArtifactsSchema;
extern const ToolSchema kGetArtifactSchema;
extern const ToolSchema kUpdateArtifactSchema;
extern const ToolSchema kLinkArtifactSchema;

}  // namespace sorrel
