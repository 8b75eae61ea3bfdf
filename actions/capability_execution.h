// Running a whole capability: its actions in order, under a run.
#pragma once

#include "toolkit/app.h"
#include "toolkit/readers.h"

namespace sorrel {

// The actions of a capability, in the order they run: its inline action
// objects, then the stored actions its action_ids name (unknown ones are
// skipped), else one manual action made from its steps, body or purpose text.
// Reads the actions collection and changes nothing.
ObjectList capabilityActions(const App& app, const Object& capability);

}  // namespace sorrel
