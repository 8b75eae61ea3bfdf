// Lookups of capabilities shared by the capability, context and run tools, and
// the rule that keeps capability identifiers unique.
#pragma once

#include <optional>
#include <string_view>

#include "toolkit/app.h"
#include "toolkit/readers.h"

namespace sorrel {

// The first capability (the capabilities collection only) whose "id", or else
// "name", equals `id`: a copy and its position. Fails with "capability id is
// required" or "capability not found: <id>".
Result<Found> findCapability(const App& app, std::string_view id);

// Whether a record's "kind" text is "capability", ignoring case.
bool isCapabilityKind(std::string_view kind);

// Everything searched as a capability: every capability in collection order,
// then the records whose "kind" is "capability" ignoring case.
ObjectList capabilityItems(const App& app);

// The capability items that match the query as searchMaps matches it, in the
// same order; every item for a blank query.
ObjectList searchCapabilityItems(const App& app, std::string_view query);

}  // namespace sorrel
