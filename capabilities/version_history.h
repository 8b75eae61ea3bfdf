// Reading back the version snapshots that refinement writes, so people can see
// what each refinement of a capability changed.
#pragma once

#include "format/result.h"
#include "format/value.h"
#include "toolkit/app.h"

namespace sorrel {

// find_capabilities with "kind" "capability_version": the stored snapshots,
// oldest first (by creation time, then identifier), of the capability named by
// "capability_id" (exactly; every snapshot when it is not given), searched with
// the first given of "task", "q", "query" like any listing. "limit" (default
// 20, at most 200) and "offset" cut the page. The result holds "versions" and
// "count", the number of snapshots that matched before the page was cut. Each
// call reads the snapshot table from the database; the snapshots are not held
// in memory.
Result<Value> listCapabilityVersions(App& app, const Object& args);

}  // namespace sorrel
