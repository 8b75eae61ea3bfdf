// The application object: settings from the command line, the open workspace
// database, and the workspace's content in memory.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/result.h"
#include "format/value.h"
#include "store/sqlite.h"
#include "store/state.h"

namespace sorrel {

inline constexpr char kStateVersion[] = "0.2.0";
inline constexpr char kDefaultWorkspace[] = "local-agent";

class App {
 public:
  App(std::string root, std::string workspace, bool actionsEnabled, bool compatTools);

  std::string root;
  // The workspace name, unchanged; the workspace column of every row this App touches.
  std::string workspace;
  bool actionsEnabled;
  bool compatTools;
  // The PostgreSQL database that holds the workspace (a libpq connection URL
  // or key=value string, password included); empty: the SQLite file under
  // the root.
  std::string databaseURL;
  std::unique_ptr<Database> db;
  State state;

  std::string workspaceDir() const;
  std::string dbPath() const;

  // Opens the database, creates the schema, loads every stored collection, and
  // imports a legacy state file when records, artifacts and capabilities are all empty.
  Status load();

  // Writes, in one transaction, the rows of the objects that changed since the
  // last successful save (whole tables for collections replaced as a whole),
  // the step rows of changed runs, and the metadata row. On failure the
  // database is as before and the change stays pending for the next save.
  Status save();

  // Before a tool call: takes in what other processes committed to the
  // workspace and, for a call that changes it, takes the database's write
  // lock, held until the call's save commits. Fails when the lock cannot be
  // had within the busy timeout; then nothing has changed.
  Status beginCall(bool changes);
  // After a tool call: commits what the call wrote directly (version
  // snapshots) when no save did, and releases the lock.
  void endCall();
  // Takes in what other connections committed since this one last looked:
  // the rows the journal names, or every table when the journal cannot tell.
  // A change not yet saved is kept on top only while its row is as this
  // process last read it; otherwise the stored row wins.
  Status refresh();

  // Checks that existing tables have the layout this program reads and
  // writes, then creates what is missing: the tables and the journal.
  Status ensureSchema();
  // Reads every stored collection. Unreadable rows end the load, or are left
  // out when `skipUnreadable` (a running process keeps serving without them).
  Status loadCollections(bool skipUnreadable);
  Status loadTable(std::string_view table, Collection& into, bool skipUnreadable);
  // Inserts one completed row (see normalizeObject) into an item table.
  Status insertRow(std::string_view table, const Object& normalized);
  // Writes one completed row; `replaceExisting` updates the row with the same
  // identifier instead of failing on it. `refused` is set when SQLite refuses
  // the row itself (too large for it).
  Status writeRow(std::string_view table, const Object& normalized, bool replaceExisting,
                  bool* refused = nullptr);
  // A completed copy: id, workspace, kind, status, scope and timestamps filled when missing.
  Object normalizeObject(const Object& object, std::string_view table) const;
  // The rows of run_steps: one per object step of every run.
  std::vector<Object> projectRunSteps() const;

 private:
  class SaveWriter;
  // A change this process has not saved, held aside while every table is read anew.
  struct Pending {
    Collection* collection;
    Object object;
    Collection::Row row;
    std::optional<std::string> storedText;
  };

  Status ensureSchemaOnce(bool* busy);
  Status checkLayouts(std::map<std::string, std::string>* existing);
  Status ensureJournal(const std::map<std::string, std::string>& existing);
  Status repairJournal();
  Status saveOnce();
  Status saveCollections(SaveWriter& writer);
  Status writeMetadata();
  Status finishSave();
  Status pruneJournal(int64_t end);
  Status beginWrite();
  Status reopenWritable();
  Result<int64_t> dataVersion();
  // The number a PRAGMA without arguments answers (data_version, schema_version).
  Result<int64_t> pragmaNumber(const std::string& name);
  Result<Statement*> statement(const std::string& key, const std::string& sql);
  // Runs a statement without parameters or rows (transaction control) that
  // is prepared once per connection.
  Status run(const std::string& sql);
  Status takeInChanges(bool strict);
  Status takeInJournal(bool* complete);
  Status takeInRow(std::string_view table, Collection& collection, const std::string& rowID,
                   bool* complete);
  Status reloadAll(bool strict);
  Result<int64_t> journalEnd();

  // The database's data_version when the collections were last read.
  int64_t seenVersion_ = -1;
  // The schema's version when every table was last read. Writes that keep no
  // journal need the schema changed (triggers dropped), so after a change the
  // journal alone cannot tell what changed.
  int64_t seenSchema_ = -1;
  // The last journal entry taken in; -1 before the first load.
  int64_t journalSeen_ = -1;
  // Whether the database keeps the journal (it may not, when opened read-only).
  bool journal_ = false;
  bool inTransaction_ = false;
  // A full reload that failed half-way: its changes held aside, tried again
  // before the next call.
  bool reloadPending_ = false;
  std::vector<Pending> aside_;
  std::vector<std::pair<Collection*, std::vector<Object>>> asideWhole_;
  // Whether the collections were read once; until then an unreadable row ends the load.
  bool loaded_ = false;
  // When this process next looks for journal entries old enough to delete,
  // and the journal's end when it last did.
  std::chrono::steady_clock::time_point nextPrune_{};
  int64_t prunedThrough_ = 0;
  static constexpr int64_t kJournalHardLimit = 1000000;
  // Whether the last save failed because SQLite refused one object outright,
  // whose change was then given up.
  bool lastSaveRefused_ = false;

  std::map<std::string, Statement> statements_;
};

// The run_steps rows of one run: one per object step, in step order.
std::vector<Object> projectSteps(const Object& run);

// Builds the App: settles root and workspace name, creates the workspace
// directory (0755) and loads the workspace. A `databaseURL` names a
// PostgreSQL database to hold the workspace instead of the SQLite file; this
// build cannot use one yet and fails ("database: REASON", without the
// password) before anything is created.
Result<std::unique_ptr<App>> newApp(std::string root, std::string workspace, bool actionsEnabled,
                                    bool compatTools, std::string databaseURL = "");

// The kind and identifier prefix of objects of a table: "capabilities" gives
// "capability", "records" gives "record", names not ending in "s" stay.
std::string singular(std::string_view table);

// The names of every table, in the order the schema creates them.
const std::vector<std::string>& allTables();

}  // namespace sorrel
