// The commands and the flags they share.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/sorrel/flag_set.h"
#include "format/result.h"
#include "toolkit/app.h"

namespace sorrel {

using Words = std::vector<std::string>;

// The values of the common flags after parsing.
struct CommonFlags {
  std::string root;
  std::string workspace;
  bool enableActions = false;
  bool compatTools = false;
  bool typedTools = false;
  // A PostgreSQL connection URL or key=value string; empty for the SQLite file.
  std::string database;
};

// True when the variable, trimmed and lower-cased, is 1, true, yes or on.
bool envBool(const char* name);

// A flag set named `command` with -root, -workspace, -enable-actions,
// -compat-tools, -typed-tools and -database, their defaults taken from the environment.
std::unique_ptr<FlagSet> commonFlags(const std::string& command, CommonFlags& values,
                                     std::ostream& errors);

// Builds the App from parsed common flags.
Result<std::unique_ptr<App>> appFromFlags(const CommonFlags& values);

Status runMCP(const Words& args, int inFd, int outFd);
Status runServe(const Words& args);
Status runSmoke(const Words& args);
Status runInit(const Words& args);
// Copies a workspace between databases (see copy_command.cpp).
Status runCopy(const Words& args);

// Writes the environment file and then the goose extension file into the
// state root; the goose file is not written when the first write fails.
Status writeLocalConfigs(const App& app);

// Writes "sorrel: <message>" to standard error and exits with status 1.
[[noreturn]] void exitErr(const Status& status);

}  // namespace sorrel
