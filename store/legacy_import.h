// One-time import of an older workspace state file (state.json).
#pragma once

#include "store/result.h"

namespace sorrel {

class App;

// Reads state.json from the workspace directory, when it exists, into the
// collections and saves. A missing file is not an error.
Status importLegacyJSON(App& app);

}  // namespace sorrel
