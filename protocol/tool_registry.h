// The registry of tools: the fixed table of 46 tools and the 11 compatibility
// aliases, their descriptors, and dispatch of a call by exact name.
#pragma once

#include <string_view>
#include <vector>

#include "store/app.h"
#include "store/result.h"
#include "store/value.h"

namespace sorrel {

// A tool handler receives the argument object itself (not a copy).
using Handler = Result<Value> (*)(App& app, Object& args);

struct Tool {
  const char* name;
  const char* description;
  Handler handler;
};

// The tool table in listing order: 46 entries, 57 with the compatibility aliases.
const std::vector<Tool>& tools(bool compatTools);

// One descriptor per tool: {"description", "inputSchema", "name"}.
Value toolList(const App& app);

// Calls the first tool whose name equals `name` byte for byte with the
// arguments (an empty object when absent); "unknown tool: %s" otherwise.
Result<Value> callTool(App& app, std::string_view name, Object* args);

}  // namespace sorrel
