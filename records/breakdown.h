// How many objects of each status, and records of each kind, a workspace
// holds: what a person browsing it filters by. runtime_status adds it when
// asked with "breakdown".
#pragma once

#include "format/value.h"
#include "store/state.h"

namespace sorrel {

// {"records": {"count", "status", "kind"}, "capabilities": {"count", "status"},
//  "runs": {"count", "status"}, "action_receipts": {"count", "status"}}: each
// "status" and "kind" an object from the text (as argString reads it, the
// empty text when absent) to how many objects hold it. Capabilities include
// the records whose kind is capability, as find_capabilities lists them.
Value workspaceBreakdown(const State& state);

}  // namespace sorrel
