// Runs: the step-by-step log of one capability execution.
#pragma once

#include <string_view>

#include "toolkit/app.h"
#include "toolkit/readers.h"

namespace sorrel {

// The first run whose "id" equals `id` byte for byte (no other key counts): a
// copy and its position. Fails with "run not found: <id>", also for an empty id.
Result<Found> findRun(const App& app, std::string_view id);

}  // namespace sorrel
