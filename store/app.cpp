/*
 * Creates the App and fills it from its SQLite file. newApp settles the defaults, makes the
 * workspace directory and calls load, which opens the database, puts the schema in place and reads
 * the content through refresh. An error at any step is returned to the caller instead of a
 * half-loaded App.
 */
#include "store/app.h"

#include "format/ids.h"
#include "format/json_text.h"
#include "store/legacy_import.h"
#include "store/paths.h"
#include "store/postgres.h"

namespace sorrel {

App::App(std::string root, std::string workspace, bool actionsEnabled, bool compatTools)
    : root(std::move(root)),
      workspace(std::move(workspace)),
      actionsEnabled(actionsEnabled),
      compatTools(compatTools) {}

std::string App::workspaceDir() const {
  return joinPath({root, "workspaces", safeName(workspace)});
}

std::string App::dbPath() const { return joinPath({workspaceDir(), "sorrel.db"}); }

Result<std::unique_ptr<App>> newApp(std::string root, std::string workspace, bool actionsEnabled,
                                    bool compatTools, std::string databaseURL) {
  if (!databaseURL.empty()) {
    // An unreachable or refusing server is reported as such; one that
    // answers cannot hold the workspace yet.
    auto connection = PostgresConnection::open(databaseURL);
    if (!connection.ok()) return fail("database: " + connection.message());
    return fail("database: workspaces in PostgreSQL are not supported by this build yet");
  }
  if (root.empty()) root = joinPath({homeDir(), ".sorrel"});
  if (workspace.empty()) workspace = kDefaultWorkspace;
  auto app =
      std::make_unique<App>(std::move(root), std::move(workspace), actionsEnabled, compatTools);
  app->databaseURL = std::move(databaseURL);
  // SQLite creates a missing database file but not its directory, so this has to come before load.
  Status s = makeDirs(app->workspaceDir());
  if (s.ok()) s = app->load();
  if (!s.ok()) return Error{s.message()};
  return app;
}

Status App::load() {
  auto opened = Database::open(dbPath());
  if (!opened.ok()) return Error{opened.message()};
  // Prepared statements belong to the connection they were made on, so they go before the old one
  // is replaced.
  statements_.clear();
  db = std::move(*opened);
  Status s = ensureSchema();
  if (!s.ok()) return s;
  state = State{};
  state.version = kStateVersion;
  state.workspace = workspace;
  state.updatedAt = now();
  // Forgets what an earlier load had seen, because those marks say nothing about the connection
  // just opened.
  seenVersion_ = -1;
  journalSeen_ = -1;
  seenSchema_ = -1;
  loaded_ = false;
  s = refresh();
  if (!s.ok()) return s;
  // A single record, artifact or capability is enough to skip the import, so old data is not laid
  // over a workspace in use.
  if (state.records.empty() && state.artifacts.empty() && state.capabilities.empty()) {
    return importLegacyJSON(*this);
  }
  return Status::OK();
}

}  // namespace sorrel
