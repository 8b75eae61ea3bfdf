// The workspace database as one SQLite file: journal mode WAL, a busy timeout
// of 5 s, the write lock taken by BEGIN IMMEDIATE, the journal kept by
// triggers, and commits noticed through PRAGMA data_version.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "store/engine.h"
#include "store/sqlite.h"

namespace sorrel {

class SqliteEngine : public Engine {
 public:
  // Opens (creating when missing) the file at `path`.
  static Result<std::unique_ptr<SqliteEngine>> open(const std::string& path);

  std::string location() const override { return path_; }
  Status ensureSchema() override;
  Status repairJournal(bool* changed, bool* made) override;
  bool keepsJournal() const override { return journal_; }
  Status beginWrite() override;
  Status beginRead() override;
  Status commit() override;
  Status rollback() override;
  // SQLite rolls a transaction back by itself after some errors (a failed
  // read or write, a full disk): then none is open any more.
  bool inTransaction() const override {
    return inTransaction_ && sqlite3_get_autocommit(db_->handle()) == 0;
  }
  Result<int64_t> commitStamp() override { return pragmaNumber("data_version"); }
  Result<int64_t> schemaStamp() override { return pragmaNumber("schema_version"); }
  Result<int64_t> journalEnd() override;
  Status readJournal(int64_t after, std::string_view workspace,
                     const std::vector<std::string_view>& rowsOf, bool* kept,
                     const std::function<bool(const JournalEntry&)>& visit) override;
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

  // The connection, for tests of this engine.
  Database& database() { return *db_; }

 private:
  SqliteEngine(std::string path, std::unique_ptr<Database> db)
      : path_(std::move(path)), db_(std::move(db)) {}

  Status ensureSchemaOnce(bool* busy);
  Status checkLayouts(std::map<std::string, std::string>* existing);
  Status ensureJournal(const std::map<std::string, std::string>& existing);
  Status reopenWritable();
  Result<int64_t> pragmaNumber(const std::string& name);
  // A statement prepared once per connection and kept.
  Result<Statement*> statement(const std::string& key, const std::string& sql);
  // Runs a kept statement without parameters or rows (transaction control).
  Status run(const std::string& sql);
  Status stepDone(Statement& statement);

  std::string path_;
  std::unique_ptr<Database> db_;
  std::map<std::string, Statement> statements_;
  bool journal_ = false;
  bool inTransaction_ = false;
  // When this connection next looks for journal entries old enough to
  // delete, and the journal's end when it last did.
  std::chrono::steady_clock::time_point nextPrune_{};
  int64_t prunedThrough_ = 0;
};

}  // namespace sorrel
