// The workspace in a PostgreSQL database: the tables the schema layer makes
// (the workspace column tells workspaces apart), the write lock an advisory
// lock of the workspace, the journal filled by triggers and read per
// workspace, and commits noticed through the workspace's newest journal
// number.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/engine.h"
#include "store/postgres.h"

namespace sorrel {

class PostgresEngine : public Engine {
 public:
  // Connects with a libpq URI or key=value string; the error names no password.
  static Result<std::unique_ptr<PostgresEngine>> open(const std::string& conninfo,
                                                      std::string workspace);

  std::string location() const override { return location_; }
  Status ensureSchema() override;
  Status repairJournal(bool* changed, bool* made) override;
  bool keepsJournal() const override { return journal_; }
  Status beginWrite() override;
  Status beginRead() override;
  Status commit() override;
  Status commitSave(std::optional<int64_t>* end) override;
  Status rollback() override;
  bool inTransaction() const override { return db_->inTransaction(); }
  Result<int64_t> commitStamp() override;
  Result<int64_t> schemaStamp() override;
  Result<int64_t> journalEnd() override;
  bool journalDense() const override { return false; }
  Status readJournal(int64_t after, std::string_view workspace,
                     const std::vector<std::string_view>& rowsOf, bool* kept,
                     const std::function<bool(const JournalEntry&)>& visit) override;
  void readAheadJournal(int64_t after, const std::vector<std::string_view>& rowsOf) override;
  Status pruneJournal(int64_t end) override;
  Result<size_t> countRows(std::string_view table) override;
  Result<size_t> roughRowCount(std::string_view table) override;
  Status readTable(std::string_view table, std::string_view workspace,
                   const std::function<Status(std::string_view, std::string_view,
                                              std::string_view)>& visit) override;
  Result<std::optional<std::string>> readRow(std::string_view table, std::string_view workspace,
                                             std::string_view id) override;
  Status writeRow(std::string_view table, std::string_view workspace, const ItemRow& row,
                  bool replaceExisting, RowRefusal* refused) override;
  Status deleteRow(std::string_view table, std::string_view workspace,
                   std::string_view id) override;
  Status deleteAll(std::string_view table, std::string_view workspace) override;
  Status writeMetadata(std::string_view workspace, std::string_view value,
                       std::string_view updatedAt) override;
  std::optional<RefusedWrite> refusedWrite() const override { return refused_; }

  // The connection, for tests of this engine.
  PostgresConnection& connection() { return *db_; }

 private:
  PostgresEngine(std::unique_ptr<PostgresConnection> db, std::string location,
                 std::string workspace)
      : db_(std::move(db)), location_(std::move(location)), workspace_(std::move(workspace)) {}

  // A write held back until the next read or the commit; `row` names the
  // row a writeRow writes, for its refusal.
  struct Held {
    PostgresStatement statement;
    std::optional<std::pair<std::string, std::string>> row;
  };
  // Holds a write inside a transaction (sending what is held once it grows
  // large); runs it at once outside one.
  Status hold(Held write);
  // Sends the writes held back, before any other statement of the
  // transaction.
  Status flush();
  // After `sent` failed at its statement `failedAt`: names the row when the
  // database refused it.
  void noteRefusal(const std::vector<Held>& sent, size_t failedAt);
  // Commits, sending what was held back and reading the journal's end (for
  // a write) in the same round trip; gives that end.
  Status finish(std::optional<int64_t>* end);
  // What the transaction read or holds back ends with it.
  void forgetTransaction();
  // The journal read asked for by readAheadJournal, added to the first
  // statements of a transaction, and their answers kept for readJournal.
  void appendReadAhead(std::vector<PostgresStatement>* statements);
  void keepReadAhead(std::vector<PostgresResult>& results);
  PostgresStatement journalPageStatement(const std::string& workspace, int64_t after,
                                         const std::vector<std::string>& tables);

  struct ReadAhead {
    int64_t after;
    std::vector<std::string> tables;
    PostgresResult pruned, page;
  };

  std::unique_ptr<PostgresConnection> db_;
  std::string location_;
  // The workspace this engine serves: its journal numbers are the commit stamp.
  std::string workspace_;
  bool journal_ = false;
  // Whether the open transaction is a write (holds the workspace lock).
  bool writing_ = false;
  // The commit stamp counts moves of the workspace's newest journal number
  // made by others: the move this connection's own commit made (to
  // `ownEnd_`) is not another process's commit, and taking it in would read
  // every table, as the journal then names nothing new.
  int64_t lastEnd_ = -1;
  int64_t ownEnd_ = -1;
  int64_t stamp_ = 0;
  // The workspace's journal end as read in the open transaction, with its
  // first statements: under the write lock nobody else moves it, and a read
  // sees one snapshot, so it is read again only after this connection wrote.
  std::optional<int64_t> txEnd_;
  // The schema stamp as read with the transaction's first statements.
  std::optional<int64_t> txSchema_;
  // The writes of the open transaction not sent yet, in order: usually sent
  // with COMMIT, in one round trip, so that a call that writes a row pays
  // no round trip of its own for it.
  std::vector<Held> held_;
  size_t heldBytes_ = 0;
  // The held row whose refusal failed the last call.
  std::optional<RefusedWrite> refused_;
  // The journal read the next transaction begins with (readAheadJournal),
  // and what it read, until readJournal or the transaction's first write.
  std::optional<int64_t> aheadAfter_, aheadAsked_;
  std::vector<std::string> aheadTables_;
  std::optional<ReadAhead> aheadRead_;
  // The text of the journal page statement, for these tables.
  std::optional<std::string> pageSQL_;
  std::vector<std::string> pageTables_;
  // The schema stamp when the journal was last found whole; a save looks for
  // missing journal parts only after it moved.
  int64_t wholeSchema_ = -1;
  // When this connection next looks for journal entries old enough to delete.
  std::chrono::steady_clock::time_point nextPrune_{};
};

}  // namespace sorrel
