/*
 * Creates scratch directories, opens a workspace in one and wipes it between inputs, ending the
 * process through die when a needed step fails. The directories are remembered in one list and
 * removed by an exit handler, which an abort does not run.
 */
#include "fuzz/scratch.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "server/tool_registry.h"
#include "store/sqlite_test_access.h"

namespace sorrel::fuzz {

namespace {

std::vector<std::string>& scratchDirectories() {
  static std::vector<std::string> directories;
  return directories;
}

void removeScratchDirectories() {
  for (const std::string& directory : scratchDirectories()) {
    // With an error code, remove_all reports failure without throwing a filesystem error during
    // exit.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
}

}  // namespace

void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s%s%.*s\n", what, detail.empty() ? "" : ": ",
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string scratchDirectory(const char* name) {
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/" + name + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  // Registered once. The call to scratchDirectories has already built the list, so the handler
  // runs before the list is destroyed.
  if (scratchDirectories().empty()) std::atexit(removeScratchDirectories);
  scratchDirectories().push_back(pattern);
  return pattern;
}

std::unique_ptr<App> openWorkspace(const std::string& root, bool compatTools) {
  auto app = newApp(root, "", {false, compatTools});
  if (!app.ok()) die("cannot open workspace", app.message());
  (void)execOn(**app, "PRAGMA synchronous=OFF");
  return std::move(*app);
}

void emptyWorkspace(App& app) {
  // The first failure is kept in s and skips the later steps.
  Status s = execOn(app, "BEGIN");
  for (const std::string& table : allTables()) {
    if (s.ok()) s = execOn(app, "DELETE FROM " + table);
  }
  if (s.ok()) s = execOn(app, "COMMIT");
  // Loads after the commit, since a new connection would not see uncommitted deletes.
  if (s.ok()) s = app.load();
  if (!s.ok()) die("cannot empty workspace", s.message());
  // Loading opened a new connection.
  (void)execOn(app, "PRAGMA synchronous=OFF");
}

}  // namespace sorrel::fuzz
