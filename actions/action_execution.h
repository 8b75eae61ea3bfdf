// Carrying out one action: a manual action hands back its instructions; a
// command or script action starts a local process when execution is enabled.
#pragma once

#include <string>
#include <vector>

#include "format/result.h"
#include "format/value.h"
#include "toolkit/app.h"

namespace sorrel {

inline constexpr char kExecutionDisabled[] =
    "local action execution is disabled; set SORREL_ENABLE_ACTIONS=1 or pass --enable-actions";

// Carries out the action with the input values and returns its execution
// result, also when the process failed. Fails, without starting anything, when
// execution is disabled for a non-manual action or there is no program to
// start. Changes no state and does not save.
Result<Value> executeRegisteredAction(const App& app, const Object& action, const Object& input);

// The time limit of one execution: the action's timeout_seconds read as an
// integer; 120 when missing, unreadable, below 1 or above 600.
int actionTimeoutSeconds(const Object& action);

// The environment of a started action: the server's own environment, in its
// order, then one SORREL_INPUT_<KEY> entry per input value; of two entries
// with one name the later wins.
std::vector<std::string> actionEnvironment(const Object& input);

}  // namespace sorrel
