/*
 * Takes a snapshot of a live SQLite database through the backup API and starts an App on it, so
 * the caller can inspect stored state while other connections keep the original open.
 */
#include "tests/sim/fresh_copy.h"

#include <sqlite3.h>

#include <filesystem>

#include "format/ids.h"

namespace sorrel::sim {

std::unique_ptr<App> loadFreshCopy(const std::string& dbPath, const std::string& scratchRoot,
                                   const std::string& workspace, std::string* error) {
  std::filesystem::remove_all(scratchRoot);
  std::string target = scratchRoot + "/workspaces/" + safeName(workspace);
  std::filesystem::create_directories(target);
  sqlite3 *from = nullptr, *to = nullptr;
  int rc = sqlite3_open_v2(dbPath.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_open((target + "/sorrel.db").c_str(), &to);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(from, 5000);
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (backup != nullptr) {
      // -1 copies all pages in one call; success is SQLITE_DONE, not SQLITE_OK.
      rc = sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    } else {
      // A failed init leaves its error on the destination connection.
      rc = sqlite3_errcode(to);
    }
  }
  if (rc != SQLITE_OK) *error = "copy: " + std::string(sqlite3_errstr(rc));
  // Closed on failure too: a failed open can still leave a handle, and closing null does nothing.
  sqlite3_close(from);
  sqlite3_close(to);
  if (rc != SQLITE_OK) return nullptr;
  auto made = newApp(scratchRoot, workspace, {});
  if (!made.ok()) {
    *error = made.message();
    return nullptr;
  }
  return std::move(*made);
}

}  // namespace sorrel::sim
