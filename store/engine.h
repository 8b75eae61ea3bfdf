// What the workspace needs of a database engine: the item tables, the
// metadata row, the journal of changes and one writer at a time. The
// workspace's own logic (what to load, what a save writes, how another
// process's commit is taken in) is the same for every engine; only this
// interface speaks SQL. Nothing outside store/ sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/result.h"

namespace sorrel {

// The columns of one item-table row besides its workspace.
struct ItemRow {
  std::string id, kind, status, title, body, scope, risk, createdAt, updatedAt, data;
};

// Why the database refused one row itself, as opposed to a failure that a
// later save may not meet.
enum class RowRefusal {
  kNone,
  // Larger than the database accepts.
  kTooLarge,
  // It breaks a uniqueness constraint: another row holds its identifier (a
  // hand edit can make this happen).
  kConflict,
  // It holds text the database cannot keep (PostgreSQL's text holds no NUL
  // character and only valid UTF-8).
  kUnstorable,
};

// A row the database refused after the write that sent it had returned (see
// Engine::writeRow): which row, and why.
struct RefusedWrite {
  std::string table, id;
  RowRefusal why = RowRefusal::kNone;
};

// One journal entry: a row of `table` was written in the commit numbered `seq`.
struct JournalEntry {
  int64_t seq = 0;
  // Whether the row belongs to this workspace (the file may hold others).
  bool thisWorkspace = false;
  std::string table;
  std::string rowID;
  // Set on the last entry of a row among those read together, when the
  // engine read the row with the journal (see readJournal): the row's data
  // as stored now, none when the row is gone.
  bool rowRead = false;
  std::optional<std::string> data;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Where the workspace lives, as shown to people: a file path, or a
  // connection URL without its password.
  virtual std::string location() const = 0;

  // Checks that existing tables have the layouts this program reads and
  // writes, then creates what is missing (tables, journal). Sets whether the
  // journal is kept (keepsJournal).
  virtual Status ensureSchema() = 0;
  // Makes the journal or its triggers again when they were dropped (inside a
  // write transaction). `changed` tells whether anything was made, `made`
  // whether a new journal was started.
  virtual Status repairJournal(bool* changed, bool* made) = 0;
  // Whether commits of this database name their rows in the journal.
  virtual bool keepsJournal() const = 0;

  // Transactions. beginWrite takes the workspace's one writer lock, waiting a
  // bounded time; a lock held by another process past that fails with
  // "workspace is busy: ...". beginRead gives a consistent view for reads.
  virtual Status beginWrite() = 0;
  virtual Status beginRead() = 0;
  virtual Status commit() = 0;
  // Ends a save: deletes journal entries no reader needs any more, commits,
  // and gives the journal's end as of this commit (none where no journal is
  // kept). The engine may send these together.
  virtual Status commitSave(std::optional<int64_t>* end);
  virtual Status rollback() = 0;
  virtual bool inTransaction() const = 0;

  // A number that changes whenever another connection commits; cheap.
  virtual Result<int64_t> commitStamp() = 0;
  // A number that changes whenever the schema changes (writes that keep no
  // journal follow such a change).
  virtual Result<int64_t> schemaStamp() = 0;

  // The last journal number handed out (0 when none), even when pruned since.
  virtual Result<int64_t> journalEnd() = 0;
  // Whether journal numbers are handed out without holes (a rolled-back
  // commit takes its numbers back), so that a hole after the last entry a
  // reader took in means entries were pruned before it read them.
  virtual bool journalDense() const { return true; }
  // Visits the entries after `after` in order until `visit` returns false.
  // First sets `kept`: whether the journal still holds every entry of the
  // workspace numbered after `after`, which only a journal with holes can
  // tell (a dense one says true, and its reader looks for a hole); when it
  // does not, nothing is visited. An engine may read the rows the entries
  // name, of the tables in `rowsOf`, in the same statement (see
  // JournalEntry::rowRead).
  virtual Status readJournal(int64_t after, std::string_view workspace,
                             const std::vector<std::string_view>& rowsOf, bool* kept,
                             const std::function<bool(const JournalEntry&)>& visit) = 0;
  // A hint that the next transaction will read the journal after `after`
  // (readJournal with these tables): an engine that pays a round trip per
  // statement may read it with the transaction's first statements.
  virtual void readAheadJournal(int64_t after, const std::vector<std::string_view>& rowsOf) {
    (void)after;
    (void)rowsOf;
  }
  // Deletes entries no reader needs any more; `end` is the journal's end.
  virtual Status pruneJournal(int64_t end) = 0;

  // The number of rows of a table (all workspaces): a hint for reserving.
  virtual Result<size_t> countRows(std::string_view table) = 0;
  // About as many rows as a table holds (all workspaces), found at once
  // whatever the table's size: a rough guide, never exact.
  virtual Result<size_t> roughRowCount(std::string_view table) = 0;
  // Visits every row of the workspace in a table, in no particular order
  // (an engine may give the workspace's own order: creation time, then
  // identifier, which spares the reader a second pass).
  virtual Status readTable(
      std::string_view table, std::string_view workspace,
      const std::function<Status(std::string_view id, std::string_view createdAt,
                                 std::string_view data)>& visit) = 0;
  // The data of one row, or none when there is no such row.
  virtual Result<std::optional<std::string>> readRow(std::string_view table,
                                                     std::string_view workspace,
                                                     std::string_view id) = 0;

  // Writes one row; `replaceExisting` updates the row with the same
  // identifier instead of failing on it. On failure `refused` tells whether
  // the database refused this row itself.
  //
  // Inside a transaction an engine that pays a round trip per statement may
  // hold writes (rows, deletions, the metadata row) back and send them
  // together, in order, with the transaction's next read or its commit. A
  // held row the database refuses fails that later call instead, and
  // refusedWrite then names it.
  virtual Status writeRow(std::string_view table, std::string_view workspace, const ItemRow& row,
                          bool replaceExisting, RowRefusal* refused) = 0;
  // The held row whose refusal failed the last call, if one did; forgotten
  // when the next transaction begins.
  virtual std::optional<RefusedWrite> refusedWrite() const { return std::nullopt; }
  virtual Status deleteRow(std::string_view table, std::string_view workspace,
                           std::string_view id) = 0;
  virtual Status deleteAll(std::string_view table, std::string_view workspace) = 0;
  // The workspace's metadata row (key "state").
  virtual Status writeMetadata(std::string_view workspace, std::string_view value,
                               std::string_view updatedAt) = 0;
};

}  // namespace sorrel
