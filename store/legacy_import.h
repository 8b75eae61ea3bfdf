// One-time import of an older workspace state file (state.json).
#pragma once

#include "format/result.h"

namespace sorrel {

class Workspace;

// Takes the content of state.json in the workspace directory over into the
// workspace and saves. Keys are matched exactly, or else ignoring case; a
// capabilities list that is missing or empty is taken from "abilities".
// Collections that already hold objects are kept: only empty ones are filled
// from the file. A missing or blank file is not an error and changes nothing;
// a file that cannot be read or is not a valid state object is an error and
// changes nothing. The file itself is left in place.
Status importLegacyJSON(Workspace& app);

}  // namespace sorrel
