// The PostgreSQL engine: every statement the workspace runs on the database,
// the write lock, and the journal read and pruned per workspace.
#include "store/postgres_engine.h"

#include "format/ids.h"
#include "store/connection_url.h"
#include "store/postgres_schema.h"

namespace sorrel {

namespace {

// Entries are read in pages of this many, so a process idle for long does
// not hold the whole journal in memory at once.
constexpr int kJournalPage = 10000;

// Entries older than this (seconds) are deleted, the newest of a workspace
// excepted: long enough for a process idle for minutes to catch up from them.
constexpr int kJournalKeepSeconds = 900;

// The metadata key that holds the number of the newest entry pruned: a
// reader that took in less than that reads every table.
constexpr char kPrunedKey[] = "journal_pruned_through";

// SQLSTATE codes: a unique key taken, a character the database's encoding
// cannot hold (or invalid UTF-8), a limit of the server passed.
constexpr char kUniqueViolation[] = "23505";
constexpr char kNotInRepertoire[] = "22021";
constexpr char kUntranslatable[] = "22P05";
constexpr char kProgramLimit[] = "54000";

}  // namespace

Result<std::unique_ptr<PostgresEngine>> PostgresEngine::open(const std::string& conninfo,
                                                             std::string workspace) {
  auto connection = PostgresConnection::open(conninfo);
  if (!connection.ok()) return connection.status();
  return std::unique_ptr<PostgresEngine>(
      new PostgresEngine(std::move(*connection), removePassword(conninfo), std::move(workspace)));
}

// --- Schema ---

Status PostgresEngine::ensureSchema() {
  Status s = ensurePostgresSchema(*db_);
  if (!s.ok()) return s;
  journal_ = true;
  auto stamp = journalSchemaStamp(*db_);
  if (!stamp.ok()) return stamp.status();
  wholeSchema_ = *stamp;
  return Status::OK();
}

Result<int64_t> PostgresEngine::schemaStamp() { return journalSchemaStamp(*db_); }

Status PostgresEngine::repairJournal(bool* changed, bool* made) {
  lockedEnd_.reset();
  *changed = *made = false;
  // The catalog is inspected only when the journal's parts changed since
  // they were last found whole.
  auto stamp = journalSchemaStamp(*db_);
  if (!stamp.ok()) return stamp.status();
  if (*stamp == wholeSchema_) return Status::OK();
  Status s = repairPostgresJournal(*db_, changed, made);
  if (!s.ok()) return s;
  stamp = journalSchemaStamp(*db_);
  if (!stamp.ok()) return stamp.status();
  wholeSchema_ = *stamp;
  journal_ = true;
  return Status::OK();
}

// --- Transactions ---

Status PostgresEngine::beginWrite() {
  lockedEnd_.reset();
  Status s = db_->begin();
  if (!s.ok()) return s;
  s = lockWorkspace(*db_, workspace_);
  if (!s.ok()) {
    (void)db_->rollback();
    return s;
  }
  writing_ = true;
  return Status::OK();
}

Status PostgresEngine::beginRead() {
  Status s = db_->begin();
  // One snapshot for the whole read: the journal's entries and the rows
  // they name are read as of one moment.
  if (s.ok()) s = db_->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  if (!s.ok() && db_->inTransaction()) (void)db_->rollback();
  return s;
}

Status PostgresEngine::commit() {
  std::optional<int64_t> end;
  if (writing_) {
    // Read under the lock: no other commit of the workspace comes between.
    auto last = journalEnd();
    if (!last.ok()) {
      (void)rollback();
      return last.status();
    }
    end = *last;
  }
  writing_ = false;
  lockedEnd_.reset();
  Status s = db_->commit();
  // A commit whose outcome is unknown (the connection lost during COMMIT)
  // counts as another's: the next look reads what is stored.
  ownEnd_ = s.ok() && end ? *end : -1;
  return s;
}

Status PostgresEngine::rollback() {
  lockedEnd_.reset();
  writing_ = false;
  return db_->rollback();
}

Result<int64_t> PostgresEngine::commitStamp() {
  auto end = journalEnd();
  if (!end.ok()) return end.status();
  if (*end != lastEnd_) {
    if (*end != ownEnd_) ++stamp_;
    lastEnd_ = *end;
  }
  return stamp_;
}

// --- Journal ---

Result<int64_t> PostgresEngine::journalEnd() {
  if (writing_ && lockedEnd_) return *lockedEnd_;
  auto end = sorrel::journalEnd(*db_, workspace_);
  if (writing_ && end.ok()) lockedEnd_ = *end;
  return end;
}

Result<bool> PostgresEngine::journalKeptAfter(int64_t after, std::string_view workspace) {
  auto pruned = db_->query("SELECT value FROM metadata WHERE workspace = $1 AND key = $2",
                           {std::string(workspace), kPrunedKey});
  if (!pruned.ok()) return pruned.status();
  if (pruned->rows() == 0) return true;
  return after >= pruned->number(0, 0);
}

Status PostgresEngine::readJournal(int64_t after, std::string_view workspace,
                                   const std::function<bool(const JournalEntry&)>& visit) {
  // Numbers are shared by all workspaces, so only this workspace's entries
  // are read; each is of this workspace.
  JournalEntry entry;
  entry.thisWorkspace = true;
  int64_t last = after;
  for (;;) {
    auto page = db_->query(
        "SELECT seq, table_name, row_id FROM journal WHERE workspace = $1 AND seq > $2 "
        "ORDER BY seq LIMIT " +
            std::to_string(kJournalPage),
        {std::string(workspace), std::to_string(last)});
    if (!page.ok()) return page.status();
    for (int row = 0; row < page->rows(); ++row) {
      entry.seq = page->number(row, 0);
      entry.table.assign(page->text(row, 1));
      entry.rowID.assign(page->text(row, 2));
      last = entry.seq;
      if (!visit(entry)) return Status::OK();
    }
    if (page->rows() < kJournalPage) return Status::OK();
  }
}

Status PostgresEngine::pruneJournal(int64_t end) {
  // Old entries are looked for once a minute: a burst of young entries is not
  // scanned at every save. The newest entry stays: its number is the
  // workspace's commit stamp.
  auto now = std::chrono::steady_clock::now();
  if (now < nextPrune_) return Status::OK();
  nextPrune_ = now + std::chrono::minutes(1);
  // The marker written below is journaled too.
  lockedEnd_.reset();
  auto gone = db_->query(
      "WITH gone AS (DELETE FROM journal WHERE workspace = $1 AND seq < $2 AND "
      "at < floor(extract(epoch FROM now()))::bigint - " +
          std::to_string(kJournalKeepSeconds) + " RETURNING seq) SELECT max(seq) FROM gone",
      {workspace_, std::to_string(end)});
  if (!gone.ok()) return gone.status();
  if (gone->isNull(0, 0)) return Status::OK();
  // Numbers have holes, so a reader cannot tell pruned entries from numbers
  // never used: the newest pruned number is kept for it to compare with.
  auto marked = db_->query(
      "INSERT INTO metadata (workspace, key, value, updated_at) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (workspace, key) DO UPDATE SET value = "
      "greatest(metadata.value::bigint, excluded.value::bigint)::text, "
      "updated_at = excluded.updated_at",
      {workspace_, kPrunedKey, std::string(gone->text(0, 0)), sorrel::now()});
  return marked.ok() ? Status::OK() : marked.status();
}

// --- Rows ---

Result<size_t> PostgresEngine::countRows(std::string_view table) {
  // The planner's estimate: counting would read the whole table, and the
  // number is only a hint for reserving.
  auto count = db_->query(
      "SELECT greatest(coalesce((SELECT reltuples FROM pg_class WHERE oid = to_regclass($1)), "
      "0), 0)::bigint",
      {std::string(table)});
  if (!count.ok()) return count.status();
  return static_cast<size_t>(count->number(0, 0));
}

Status PostgresEngine::readTable(
    std::string_view table, std::string_view workspace,
    const std::function<Status(std::string_view, std::string_view, std::string_view)>& visit) {
  auto rows =
      db_->query("SELECT id, created_at, data FROM " + std::string(table) + " WHERE workspace = $1",
                 {std::string(workspace)});
  if (!rows.ok()) return rows.status();
  for (int row = 0; row < rows->rows(); ++row) {
    Status s = visit(rows->text(row, 0), rows->text(row, 1), rows->text(row, 2));
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Result<std::optional<std::string>> PostgresEngine::readRow(std::string_view table,
                                                           std::string_view workspace,
                                                           std::string_view id) {
  auto rows =
      db_->query("SELECT data FROM " + std::string(table) + " WHERE workspace = $1 AND id = $2",
                 {std::string(workspace), std::string(id)});
  if (!rows.ok()) return rows.status();
  std::optional<std::string> data;
  if (rows->rows() > 0) data.emplace(rows->text(0, 0));
  return data;
}

Status PostgresEngine::writeRow(std::string_view table, std::string_view workspace,
                                const ItemRow& row, bool replaceExisting, RowRefusal* refused) {
  lockedEnd_.reset();
  std::string sql = "INSERT INTO " + std::string(table) +
                    " (id, workspace, kind, status, title, body, scope, risk, created_at, "
                    "updated_at, data) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
  if (replaceExisting) {
    sql +=
        " ON CONFLICT (workspace, id) DO UPDATE SET kind = excluded.kind, "
        "status = excluded.status, title = excluded.title, body = excluded.body, "
        "scope = excluded.scope, risk = excluded.risk, created_at = excluded.created_at, "
        "updated_at = excluded.updated_at, data = excluded.data";
  }
  std::vector<std::string> values = {
      row.id,   std::string(workspace), row.kind,      row.status, row.title, row.body, row.scope,
      row.risk, row.createdAt,          row.updatedAt, row.data};
  if (refused != nullptr) *refused = RowRefusal::kNone;
  for (const std::string& value : values) {
    // Refused here, before the server would refuse it and end the transaction.
    if (value.find('\0') != std::string::npos) {
      if (refused != nullptr) *refused = RowRefusal::kUnstorable;
      return fail("PostgreSQL text cannot hold a NUL character");
    }
  }
  auto written = db_->query(sql, values);
  if (written.ok()) return Status::OK();
  if (refused != nullptr) {
    const std::string& state = db_->lastState();
    if (state == kUniqueViolation) {
      *refused = RowRefusal::kConflict;
    } else if (state == kNotInRepertoire || state == kUntranslatable) {
      *refused = RowRefusal::kUnstorable;
    } else if (state == kProgramLimit) {
      *refused = RowRefusal::kTooLarge;
    }
  }
  return written.status();
}

Status PostgresEngine::deleteRow(std::string_view table, std::string_view workspace,
                                 std::string_view id) {
  lockedEnd_.reset();
  auto removed =
      db_->query("DELETE FROM " + std::string(table) + " WHERE workspace = $1 AND id = $2",
                 {std::string(workspace), std::string(id)});
  return removed.ok() ? Status::OK() : removed.status();
}

Status PostgresEngine::deleteAll(std::string_view table, std::string_view workspace) {
  lockedEnd_.reset();
  auto removed = db_->query("DELETE FROM " + std::string(table) + " WHERE workspace = $1",
                            {std::string(workspace)});
  return removed.ok() ? Status::OK() : removed.status();
}

Status PostgresEngine::writeMetadata(std::string_view workspace, std::string_view value,
                                     std::string_view updatedAt) {
  lockedEnd_.reset();
  auto written = db_->query(
      "INSERT INTO metadata (workspace, key, value, updated_at) VALUES ($1, 'state', $2, $3) "
      "ON CONFLICT (workspace, key) DO UPDATE SET value = excluded.value, "
      "updated_at = excluded.updated_at",
      {std::string(workspace), std::string(value), std::string(updatedAt)});
  return written.ok() ? Status::OK() : written.status();
}

}  // namespace sorrel
