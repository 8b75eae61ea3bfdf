// What a process starting now would read from a workspace file, without
// touching it: a consistent copy (SQLite's backup reads only what is
// committed) loaded by a new App in a directory of its own.
#pragma once

#include <memory>
#include <string>

#include "server/tool_registry.h"

namespace sorrel::sim {

// Copies the database at `dbPath` into `scratchRoot` (emptied first) and
// loads the copy; nullptr with `error` set when either fails.
std::unique_ptr<App> loadFreshCopy(const std::string& dbPath, const std::string& scratchRoot,
                                   const std::string& workspace, std::string* error);

}  // namespace sorrel::sim
