// The store's face: one workspace, its collections in memory, and the few
// doors through which a tool call reads and changes them. How the workspace
// is kept (the database engine, its statements and transactions, the journal
// through which other processes' commits arrive, which rows a save writes)
// stays behind this class.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/result.h"
#include "format/value.h"
#include "store/state.h"

namespace sorrel {

inline constexpr char kDefaultWorkspace[] = "local-agent";

class Engine;

class Workspace {
 public:
  Workspace(std::string root, std::string workspace);
  virtual ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  std::string root;
  // The workspace name, unchanged; the workspace column of every row this
  // process touches.
  std::string workspace;
  // The PostgreSQL database that holds the workspace (a libpq connection URL
  // or key=value string, password included); empty: the SQLite file under
  // the root. Set before open().
  std::string databaseURL;
  // A SQLite file other than the one under the root (a workspace copied from
  // or to a file); empty: dbPath(). Set before load().
  std::string databaseFile;
  // Whether load() imports the legacy state file under the root into an
  // empty workspace (a copy reads and writes only the databases it names).
  bool importLegacyState = true;
  State state;

  std::string workspaceDir() const;
  // The SQLite file that holds the workspace: databaseFile, or the file
  // under the root.
  std::string dbPath() const;
  // Where the workspace is kept, as shown to people: the file's path, or the
  // database's URL without its password.
  std::string location() const;

  // Creates the workspace directory (0755) and loads the workspace.
  Status open();
  // Opens the database, creates the schema, loads every stored collection, and
  // imports a legacy state file when records, artifacts and capabilities are all empty.
  Status load();
  // open() in two steps, for a caller that answers what needs no objects
  // while they load: openDatabase() creates the directory, opens the database
  // and creates the schema; loadObjects() then does the rest of load().
  Status openDatabase();
  Status loadObjects();
  // About how many rows the stored tables hold, found without reading them
  // (an open database is needed): a large workspace may be worth loading
  // while other work goes on.
  Result<size_t> roughObjectCount();

  // --- A tool call ---

  // Before a tool call: takes in what other processes committed and, for a
  // call that changes the workspace, takes the write lock, held until the
  // call's save commits or endCall. Fails when the lock cannot be had in time;
  // then nothing has changed.
  Status beginCall(bool changes);
  // Commits, in one transaction, the version snapshots added and the objects
  // changed since the last successful save, and the metadata row. On failure
  // the database is as before and the changes stay pending for the next save.
  // A change the database refuses outright is given up and the rest stored;
  // the save then fails, naming the object, when that change was made in
  // this call (or outside a call). A change held since an earlier call's
  // failed save, whose caller was told then, fails no later call.
  Status save();
  // After a tool call: gives up the write lock (a transaction still open is
  // rolled back) and forgets the values read for the call.
  void endCall();
  // For tools that run processes and so hold no lock while they run: takes
  // the write lock, takes in what others committed, applies `change` to the
  // collections as they now are and saves. A failing `change` changes nothing.
  Status change(const std::function<Status()>& apply);

  // Fails with "<kind> already exists: <id>" when an object of `collection`
  // other than the one at `self` holds `id`, either as its "id" or as the
  // identifier it is stored under. An empty id is never a duplicate.
  Status checkNewID(const Collection& collection, std::string_view id,
                    std::optional<size_t> self = std::nullopt) const;

  // --- Version snapshots of capabilities: kept, never loaded as a collection ---

  // Adds a snapshot, completed for its table, to be written by the next save.
  void addVersionSnapshot(const Object& snapshot);
  // Whether snapshots wait for a save.
  bool hasPendingSnapshots() const { return !snapshots_.empty(); }
  // Every stored snapshot of the workspace, in the order they were made, then
  // those not yet saved.
  Result<std::vector<Object>> versionSnapshots();

  // A completed copy for a table: id, workspace, kind, status, scope and
  // timestamps filled when missing.
  Object normalizeObject(const Object& object, std::string_view table) const;

  // Takes in what other connections committed since this process last looked:
  // the rows the journal names, or every table when the journal cannot tell.
  // A change not yet saved is kept on top only while its row is as this
  // process last read it; otherwise the stored row wins.
  Status refresh();

  // While the process waits for calls: makes a part, a millisecond or so,
  // of what the first searches would otherwise make. True while some is left.
  bool prepareWhileIdle();

  // Whether changes not yet saved wait aside, out of the collections, for a
  // failed reading of every table to be tried again (by the next call).
  bool holdsChangesAside() const {
    return reloadPending_ && (!aside_.empty() || !asideWhole_.empty());
  }

  // The engine, for the store's own tests.
  Engine& engineForTests() { return *engine_; }

 private:
  class SaveWriter;
  // A change this process has not saved, held aside while every table is read anew.
  struct Pending {
    Collection* collection;
    const char* table;
    Object object;
    Collection::Row row;
    std::optional<std::string> storedText;
  };

  Status openEngine();
  // load() up to the reading of the objects.
  Status openStore();
  Status loadCollections(bool skipUnreadable);
  Status loadTable(std::string_view table, Collection& into, bool skipUnreadable);
  Status saveOnce();
  // Whether the change at `position` is one held, as it is now, since before
  // the call began.
  bool heldSinceEarlierCall(const Collection& collection, size_t position) const;
  Status finishSave();
  Status writeSnapshots();
  Status takeInChanges(bool strict);
  Status takeInJournal(bool* complete);
  Status takeInRow(std::string_view table, Collection& collection, const std::string& rowID,
                   bool* complete);
  // Takes in another process's rename of the row `from` to `to` in place;
  // `taken` is false when the rows do not show one (then each is taken in alone).
  Status takeInRename(std::string_view table, Collection& collection, const std::string& from,
                      const std::string& to, bool* taken);
  // The stored row under `rowID`, read and checked; none when there is no such row.
  Status readStoredRow(std::string_view table, const std::string& rowID,
                       std::optional<Result<StoredText>>* row);
  Status reloadAll(bool strict);
  // Whether a row read now is the one a pending change began from: the text
  // this process last read, or the row it wrote from it.
  bool asLastRead(std::string_view stored, const Pending& change) const;
  Status repairJournal();
  // The tables of the collections held, and the journal read hint given to
  // the engine before a transaction begins.
  std::vector<std::string_view> heldTables();
  void hintJournal();

  std::unique_ptr<Engine> engine_;
  // The engine's commit stamp when the collections were last read.
  int64_t seenVersion_ = -1;
  // The schema's stamp when every table was last read. Writes that keep no
  // journal need the schema changed (triggers dropped), so after a change the
  // journal alone cannot tell what changed.
  int64_t seenSchema_ = -1;
  // The last journal entry taken in; -1 before the first load.
  int64_t journalSeen_ = -1;
  // Whether the last call's look found commits of other processes (a look
  // begins at hintJournal). Only then does a write ask the engine to read
  // the journal with its first statements: processes taking turns will
  // likely meet another's commit again, while a process writing alone would
  // read an empty page at every call.
  bool othersCommitted_ = true;
  // While the journal is taken in: the rows the engine read with it (none
  // when the row is gone), so they need no statement of their own.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> readAhead_;
  // A full reload that failed half-way: its changes held aside, tried again
  // before the next call.
  bool reloadPending_ = false;
  std::vector<Pending> aside_;
  std::vector<std::pair<Collection*, std::vector<Object>>> asideWhole_;
  // Whether the collections were read once; until then an unreadable row ends the load.
  bool loaded_ = false;
  // Whether the last save failed because the database refused one object
  // outright, whose change was then given up.
  bool lastSaveRefused_ = false;
  // Whether that change was held unchanged since before the call began.
  bool lastRefusedHeld_ = false;
  // The texts of the changes held unsaved when the call began (from earlier
  // calls whose saves failed), by collection; empty outside a call.
  std::vector<std::pair<const Collection*, std::string>> heldAtCallStart_;
  // Version snapshots waiting for the next save, completed for their table.
  std::vector<Object> snapshots_;
};

// Settles where a workspace lives: an empty root is ~/.sorrel, an empty
// workspace name "local-agent".
void settleLocation(std::string& root, std::string& workspace);

// A workspace opened on its own (without the server's settings), settled and
// loaded: for the store's tests and tools that need no server.
Result<std::unique_ptr<Workspace>> openWorkspace(std::string root, std::string workspace);

// The run_steps rows of one run: one per object step, in step order.
std::vector<Object> projectSteps(const Object& run);

}  // namespace sorrel
