// The registry of tools: the fixed table of 46 tools and the 11 compatibility
// aliases, their descriptors, dispatch of a call by exact name, and the one
// commit of a call that changes the workspace.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/result.h"
#include "format/value.h"
#include "toolkit/app.h"
#include "toolkit/tool_schema.h"

namespace sorrel {

// A tool handler receives the argument object itself (not a copy).
using Handler = Result<Value> (*)(App& app, Object& args);

// What a tool does to the workspace, which decides how a call is guarded
// against other processes sharing the workspace.
enum class Effect {
  // Only reads.
  kReads,
  // Changes it: the call holds the write lock from before it reads until it
  // commits, once, after the handler returns.
  kChanges,
  // Changes it after running local processes for up to minutes: the write
  // lock is taken only by its step commits (Workspace::change), so other
  // processes are not held up.
  kRunsProcesses,
};

struct Tool {
  const char* name;
  const char* description;
  Handler handler;
  Effect effect;
  // How the tool describes its arguments to model hosts; aliases share the
  // description of the tool they stand for.
  const ToolSchema* schema;
};

// The tool table in listing order: 46 entries, 57 with the compatibility aliases.
const std::vector<Tool>& tools(bool compatTools);

// The tool named `name` exactly, or nullptr.
const Tool* findTool(bool compatTools, std::string_view name);

// One descriptor per tool: {"description", "inputSchema", "name"}, the
// schema the same for every tool. With the App's typedTools on, each
// descriptor also carries "title" and "annotations", and its "inputSchema"
// names the tool's arguments.
Value toolList(const App& app);

// Calls the first tool whose name equals `name` byte for byte with the
// arguments (an empty object when absent); "unknown tool: %s" otherwise.
// Before the handler runs, the workspace takes in what other processes
// committed; after a changing handler succeeds, everything it changed is
// committed in one transaction, whose failure is the call's error.
Result<Value> callTool(App& app, std::string_view name, Object* args);

// Builds the App: settles root and workspace name, creates the workspace
// directory (0755) and loads the workspace.
// A `databaseURL` names a PostgreSQL database to hold the workspace instead
// of the SQLite file.
Result<std::unique_ptr<App>> newApp(std::string root, std::string workspace, Settings settings,
                                    std::string databaseURL = "");
// The App newApp opens, not yet opened.
std::unique_ptr<App> unopenedApp(std::string root, std::string workspace, Settings settings,
                                 std::string databaseURL = "");

}  // namespace sorrel
