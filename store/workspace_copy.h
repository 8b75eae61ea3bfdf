// Copying one workspace between databases: a SQLite file and a PostgreSQL
// database, either way (or file to file, database to database). The target
// gets every stored object and version snapshot in one transaction, and the
// copy is read back from both sides and compared before it counts as done.
#pragma once

#include <string>
#include <vector>

#include "format/result.h"

namespace sorrel {

// Whether `location` names a PostgreSQL database (a postgresql:// or
// postgres:// URI, or a key=value connection string) rather than a file path.
bool isDatabaseURL(const std::string& location);

// How many objects of each stored table were copied, in the store's order
// (tables without objects left out), and the version snapshots.
struct CopyCounts {
  std::vector<std::pair<std::string, size_t>> tables;
  size_t snapshots = 0;
};

// Copies workspace `workspace` from `from` to `to` (each a file path or a
// connection URL). Fails, writing nothing, when the source file does not
// exist or the target already holds objects of the workspace; fails after
// the commit when reading both back finds them unequal. Error texts name
// databases without their passwords.
Result<CopyCounts> copyWorkspace(const std::string& from, const std::string& to,
                                 const std::string& workspace);

}  // namespace sorrel
