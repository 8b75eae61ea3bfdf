// What a tool handler is given: the workspace, and the settings the server
// was started with.
#pragma once

#include <string>

#include "store/workspace.h"

namespace sorrel {

// The operator's switches, fixed for the life of the process.
struct Settings {
  // Whether command and script actions may start local processes.
  bool actionsEnabled = false;
  // Whether the compatibility aliases are offered.
  bool compatTools = false;
  // Whether tools are offered as model hosts expect them: described
  // arguments, JSON text decoded where a list or object is wanted, and over
  // MCP a tool's error as a tool result. Off, every answer is as it always was.
  bool typedTools = false;
};

class App : public Workspace {
 public:
  App(std::string root, std::string workspace, Settings settings, int toolCount)
      : Workspace(std::move(root), std::move(workspace)),
        actionsEnabled(settings.actionsEnabled),
        compatTools(settings.compatTools),
        typedTools(settings.typedTools),
        toolCount(toolCount) {}

  bool actionsEnabled;
  bool compatTools;
  bool typedTools;
  // How many tools the server offers with these settings, for reports.
  int toolCount;
};

}  // namespace sorrel
