// Calling a tool by its name. Tool handlers never call each other this way;
// the front ends, the command line and the family tests do. The server's
// registry defines it, above the tool families.
#pragma once

#include <string_view>

#include "format/result.h"
#include "format/value.h"
#include "store/app.h"

namespace sorrel {

// Calls the first tool whose name equals `name` byte for byte with the
// arguments (an empty object when absent); "unknown tool: %s" otherwise.
// Before the handler runs, the App takes in what other processes committed.
Result<Value> callTool(App& app, std::string_view name, Object* args);

}  // namespace sorrel
