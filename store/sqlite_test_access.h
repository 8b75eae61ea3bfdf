// For the store's tests: the SQLite connection behind a workspace, to lower
// its limits or shorten its busy timeout.
#pragma once

#include <sqlite3.h>

#include "store/sqlite_engine.h"
#include "store/workspace.h"

namespace sorrel {

inline sqlite3* connectionOf(Workspace& workspace) {
  return static_cast<SqliteEngine&>(workspace.engineForTests()).database().handle();
}

// Runs SQL on the workspace's own connection.
inline Status execOn(Workspace& workspace, const std::string& sql) {
  return static_cast<SqliteEngine&>(workspace.engineForTests()).database().exec(sql);
}

}  // namespace sorrel
