// Lookups of capabilities shared by the capability, context and run tools.
#pragma once

#include <string_view>

#include "protocol/readers.h"
#include "store/app.h"

namespace sorrel {

// The first capability (the capabilities collection only) whose "id", or else
// "name", equals `id`: a copy and its position. Fails with "capability id is
// required" or "capability not found: <id>".
Result<Found> findCapability(const App& app, std::string_view id);

// Everything searched as a capability: every capability in collection order,
// then the records whose "kind" is "capability" ignoring case.
ObjectList capabilityItems(const App& app);

}  // namespace sorrel
