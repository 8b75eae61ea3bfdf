// The PostgreSQL engine: every statement the workspace runs on the database,
// the write lock, and the journal read and pruned per workspace.
#include "store/postgres_engine.h"

#include <algorithm>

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

// What the failure of a row's write means, by its SQLSTATE code.
RowRefusal refusalOf(const std::string& state) {
  if (state == kUniqueViolation) return RowRefusal::kConflict;
  if (state == kNotInRepertoire || state == kUntranslatable) return RowRefusal::kUnstorable;
  if (state == kProgramLimit) return RowRefusal::kTooLarge;
  return RowRefusal::kNone;
}

// Held writes are sent once this many are held, or their values reach this
// size: a save of a whole table holds no copy of all its rows, and a
// pipeline sends no more than a few megabytes before it reads the answers.
constexpr size_t kHeldWrites = 64;
constexpr size_t kHeldBytes = size_t{4} << 20;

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

Result<int64_t> PostgresEngine::schemaStamp() {
  if (db_->inTransaction() && txSchema_) return *txSchema_;
  Status s = flush();
  if (!s.ok()) return s;
  return journalSchemaStamp(*db_);
}

Status PostgresEngine::repairJournal(bool* changed, bool* made) {
  *changed = *made = false;
  // The catalog is inspected only when the journal's parts changed since
  // they were last found whole.
  auto stamp = schemaStamp();
  if (!stamp.ok()) return stamp.status();
  if (*stamp == wholeSchema_) return Status::OK();
  txEnd_.reset();
  txSchema_.reset();
  Status s = flush();
  if (s.ok()) s = repairPostgresJournal(*db_, changed, made);
  if (!s.ok()) return s;
  stamp = journalSchemaStamp(*db_);
  if (!stamp.ok()) return stamp.status();
  wholeSchema_ = *stamp;
  journal_ = true;
  return Status::OK();
}

// --- Transactions ---

Status PostgresEngine::hold(Held write) {
  // Whatever a write changes, the journal's end and the rows read ahead
  // with the journal are no longer what the transaction holds.
  txEnd_.reset();
  aheadRead_.reset();
  if (!db_->inTransaction()) {
    refused_.reset();
    auto done = db_->query(write.statement.sql, write.statement.values);
    if (done.ok()) return Status::OK();
    noteRefusal({write}, 0);
    return done.status();
  }
  for (const std::string& value : write.statement.values) heldBytes_ += value.size();
  held_.push_back(std::move(write));
  if (held_.size() < kHeldWrites && heldBytes_ < kHeldBytes) return Status::OK();
  return flush();
}

Status PostgresEngine::flush() {
  if (held_.empty()) return Status::OK();
  std::vector<Held> sent = std::move(held_);
  held_.clear();
  heldBytes_ = 0;
  std::vector<PostgresStatement> statements;
  statements.reserve(sent.size());
  for (const Held& write : sent) statements.push_back(write.statement);
  std::vector<PostgresResult> results;
  Status s = db_->pipeline(statements, &results);
  if (!s.ok()) noteRefusal(sent, results.size());
  return s;
}

void PostgresEngine::noteRefusal(const std::vector<Held>& sent, size_t failedAt) {
  if (failedAt >= sent.size() || !sent[failedAt].row) return;
  RowRefusal why = refusalOf(db_->lastState());
  if (why == RowRefusal::kNone) return;
  refused_ = RefusedWrite{sent[failedAt].row->first, sent[failedAt].row->second, why};
}

void PostgresEngine::forgetTransaction() {
  aheadRead_.reset();
  writing_ = false;
  txEnd_.reset();
  txSchema_.reset();
  held_.clear();
  heldBytes_ = 0;
}

namespace {

// What every transaction asks first, in one statement: the workspace's
// journal end (whether others committed) and the schema stamp (whether the
// journal is whole).
PostgresStatement journalEndAndStampStatement(const std::string& workspace) {
  PostgresStatement end = journalEndStatement(workspace);
  return {"SELECT (" + end.sql + "), (" + journalSchemaStampStatement().sql + ")", end.values};
}

}  // namespace

Status PostgresEngine::beginWrite() {
  forgetTransaction();
  refused_.reset();
  // One round trip: the transaction, the lock, then what every call asks
  // first (whether others committed, whether the journal is whole).
  std::vector<PostgresStatement> first = {workspaceLockStatement(workspace_),
                                          journalEndAndStampStatement(workspace_)};
  appendReadAhead(&first);
  std::vector<PostgresResult> results;
  Status s = db_->beginWith("", first, &results);
  if (!s.ok()) {
    if (results.empty() && db_->inTransaction()) s = workspaceLockFailure(*db_, s);
    if (db_->inTransaction()) (void)db_->rollback();
    return s;
  }
  writing_ = true;
  txEnd_ = results[1].number(0, 0);
  txSchema_ = results[1].number(0, 1);
  keepReadAhead(results);
  return Status::OK();
}

Status PostgresEngine::beginRead() {
  forgetTransaction();
  refused_.reset();
  // One snapshot for the whole read: the journal's entries and the rows
  // they name are read as of one moment.
  std::vector<PostgresStatement> first = {journalEndAndStampStatement(workspace_)};
  appendReadAhead(&first);
  std::vector<PostgresResult> results;
  Status s = db_->beginWith("ISOLATION LEVEL REPEATABLE READ, READ ONLY", first, &results);
  if (!s.ok()) {
    if (db_->inTransaction()) (void)db_->rollback();
    return s;
  }
  txEnd_ = results[0].number(0, 0);
  txSchema_ = results[0].number(0, 1);
  keepReadAhead(results);
  return Status::OK();
}

Status PostgresEngine::commit() { return finish(nullptr); }

Status PostgresEngine::commitSave(std::optional<int64_t>* end) {
  end->reset();
  if (writing_ && std::chrono::steady_clock::now() >= nextPrune_) {
    auto last = journalEnd();
    if (!last.ok()) return last.status();
    Status s = pruneJournal(*last);
    if (!s.ok()) return s;
  }
  return finish(end);
}

Status PostgresEngine::finish(std::optional<int64_t>* end) {
  // The writes held back go with COMMIT.
  std::vector<Held> sent = std::move(held_);
  std::vector<PostgresStatement> before;
  before.reserve(sent.size() + 1);
  for (const Held& write : sent) before.push_back(write.statement);
  // Read under the lock, with COMMIT: no other commit of the workspace comes
  // between.
  std::optional<int64_t> last = writing_ ? txEnd_ : std::nullopt;
  bool readEnd = writing_ && !last;
  if (readEnd) before.push_back(journalEndStatement(workspace_));
  forgetTransaction();
  std::vector<PostgresResult> results;
  Status s = db_->commitAfter(before, &results);
  if (!s.ok()) noteRefusal(sent, results.size());
  if (s.ok() && readEnd) last = results.back().number(0, 0);
  // A commit whose outcome is unknown (the connection lost during COMMIT)
  // counts as another's: the next look reads what is stored.
  ownEnd_ = s.ok() && last ? *last : -1;
  if (s.ok() && end != nullptr) *end = last;
  return s;
}

Status PostgresEngine::rollback() {
  forgetTransaction();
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
  bool inTransaction = db_->inTransaction();
  if (inTransaction && txEnd_) return *txEnd_;
  Status s = flush();
  if (!s.ok()) return s;
  auto end = sorrel::journalEnd(*db_, workspace_);
  if (inTransaction && end.ok()) txEnd_ = *end;
  return end;
}

namespace {

// A table name as written into SQL text: only names of lower-case letters
// and underscores (the program's own table names) are.
bool plainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(c >= 'a' && c <= 'z') && c != '_') return false;
  }
  return true;
}

// Numbers have holes, so a reader cannot tell pruned entries from numbers
// never used: the newest pruned number, kept beside the workspace, tells it.
PostgresStatement prunedMarkStatement(const std::string& workspace) {
  return {"SELECT value FROM metadata WHERE workspace = $1 AND key = $2", {workspace, kPrunedKey}};
}

}  // namespace

// The journal's entries after `after`, a page of them, each row named read
// with its last entry of the page: taking in another's commit costs one
// statement, not one per row. Numbers are shared by all workspaces, so only
// this workspace's entries are read. The text depends only on the tables,
// which stay the same from call to call, so it is made once.
PostgresStatement PostgresEngine::journalPageStatement(const std::string& workspace, int64_t after,
                                                       const std::vector<std::string>& tables) {
  if (!pageSQL_ || pageTables_ != tables) {
    std::string lastOfRow = "j.seq = max(j.seq) OVER (PARTITION BY j.table_name, j.row_id)";
    std::string row = "NULL";
    if (!tables.empty()) {
      row = "CASE WHEN " + lastOfRow + " THEN CASE j.table_name";
      for (const std::string& table : tables) {
        row += " WHEN '" + table + "' THEN (SELECT data FROM " + table +
               " AS r WHERE r.workspace = $1 AND r.id = j.row_id)";
      }
      row += " END END";
    }
    pageSQL_ = "SELECT j.seq, j.table_name, j.row_id, " + lastOfRow + ", " + row +
               " FROM (SELECT seq, table_name, row_id FROM journal WHERE workspace = $1 AND "
               "seq > $2 ORDER BY seq LIMIT " +
               std::to_string(kJournalPage) + ") AS j ORDER BY j.seq";
    pageTables_ = tables;
  }
  return {*pageSQL_, {workspace, std::to_string(after)}};
}

void PostgresEngine::readAheadJournal(int64_t after, const std::vector<std::string_view>& rowsOf) {
  aheadAfter_ = after;
  aheadTables_.clear();
  for (std::string_view table : rowsOf) {
    if (plainName(table)) aheadTables_.emplace_back(table);
  }
}

void PostgresEngine::appendReadAhead(std::vector<PostgresStatement>* statements) {
  // A hint serves the one transaction begun after it.
  aheadRead_.reset();
  aheadAsked_ = aheadAfter_;
  aheadAfter_.reset();
  if (!aheadAsked_) return;
  statements->push_back(prunedMarkStatement(workspace_));
  statements->push_back(journalPageStatement(workspace_, *aheadAsked_, aheadTables_));
}

void PostgresEngine::keepReadAhead(std::vector<PostgresResult>& results) {
  if (!aheadAsked_ || results.size() < 2) return;
  aheadRead_.emplace(ReadAhead{*aheadAsked_, aheadTables_, std::move(results[results.size() - 2]),
                               std::move(results.back())});
  aheadAsked_.reset();
}

Status PostgresEngine::readJournal(int64_t after, std::string_view workspace,
                                   const std::vector<std::string_view>& rowsOf, bool* kept,
                                   const std::function<bool(const JournalEntry&)>& visit) {
  *kept = true;
  Status s = flush();
  if (!s.ok()) return s;
  std::vector<std::string> tables;
  for (std::string_view table : rowsOf) {
    if (plainName(table)) tables.emplace_back(table);
  }
  // What the transaction's first statements read, when it is what is asked.
  std::optional<ReadAhead> ahead = std::move(aheadRead_);
  aheadRead_.reset();
  if (ahead && (ahead->after != after || ahead->tables != tables || workspace != workspace_)) {
    ahead.reset();
  }
  JournalEntry entry;
  entry.thisWorkspace = true;
  int64_t last = after;
  for (bool first = true;; first = false) {
    std::vector<PostgresResult> results;
    if (first && ahead) {
      results.push_back(std::move(ahead->pruned));
      results.push_back(std::move(ahead->page));
    } else {
      std::vector<PostgresStatement> statements;
      if (first) statements.push_back(prunedMarkStatement(std::string(workspace)));
      statements.push_back(journalPageStatement(std::string(workspace), last, tables));
      s = db_->pipeline(statements, &results);
      if (!s.ok()) return s;
    }
    if (first) {
      const PostgresResult& pruned = results.front();
      if (pruned.rows() > 0 && after < pruned.number(0, 0)) {
        *kept = false;
        return Status::OK();
      }
    }
    const PostgresResult& rows = results.back();
    for (int row = 0; row < rows.rows(); ++row) {
      entry.seq = rows.number(row, 0);
      entry.table.assign(rows.text(row, 1));
      entry.rowID.assign(rows.text(row, 2));
      entry.rowRead = rows.text(row, 3) == "t" &&
                      std::find(tables.begin(), tables.end(), entry.table) != tables.end();
      entry.data.reset();
      if (entry.rowRead && !rows.isNull(row, 4)) entry.data.emplace(rows.text(row, 4));
      last = entry.seq;
      if (!visit(entry)) return Status::OK();
    }
    if (rows.rows() < kJournalPage) return Status::OK();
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
  txEnd_.reset();
  aheadRead_.reset();
  Status s = flush();
  if (!s.ok()) return s;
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
  Status s = flush();
  if (!s.ok()) return s;
  // The planner's estimate: counting would read the whole table, and the
  // number is only a hint for reserving.
  auto count = db_->query(
      "SELECT greatest(coalesce((SELECT reltuples FROM pg_class WHERE oid = to_regclass($1)), "
      "0), 0)::bigint",
      {std::string(table)});
  if (!count.ok()) return count.status();
  return static_cast<size_t>(count->number(0, 0));
}

Result<size_t> PostgresEngine::roughRowCount(std::string_view table) {
  // The planner's estimate is one already.
  return countRows(table);
}

Status PostgresEngine::readTable(
    std::string_view table, std::string_view workspace,
    const std::function<Status(std::string_view, std::string_view, std::string_view)>& visit) {
  Status s = flush();
  if (!s.ok()) return s;
  // In the order the workspace keeps objects (creation time, then
  // identifier, compared byte by byte): the rows arrive as one result, so
  // sorting them here costs no memory of this process, and a table whose
  // rows were updated (each update moves the row in PostgreSQL's heap) is
  // still read once.
  auto rows = db_->query("SELECT id, created_at, data FROM " + std::string(table) +
                             " WHERE workspace = $1 ORDER BY created_at COLLATE \"C\", "
                             "id COLLATE \"C\"",
                         {std::string(workspace)});
  if (!rows.ok()) return rows.status();
  for (int row = 0; row < rows->rows(); ++row) {
    s = visit(rows->text(row, 0), rows->text(row, 1), rows->text(row, 2));
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Result<std::optional<std::string>> PostgresEngine::readRow(std::string_view table,
                                                           std::string_view workspace,
                                                           std::string_view id) {
  Status s = flush();
  if (!s.ok()) return s;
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
  bool now = !db_->inTransaction();
  Status s =
      hold({{std::move(sql), std::move(values)}, std::make_pair(std::string(table), row.id)});
  // Sent at once, the row's refusal is this call's.
  if (!s.ok() && now && refused != nullptr && refused_) *refused = refused_->why;
  return s;
}

Status PostgresEngine::deleteRow(std::string_view table, std::string_view workspace,
                                 std::string_view id) {
  return hold({{"DELETE FROM " + std::string(table) + " WHERE workspace = $1 AND id = $2",
                {std::string(workspace), std::string(id)}},
               std::nullopt});
}

Status PostgresEngine::deleteAll(std::string_view table, std::string_view workspace) {
  return hold(
      {{"DELETE FROM " + std::string(table) + " WHERE workspace = $1", {std::string(workspace)}},
       std::nullopt});
}

Status PostgresEngine::writeMetadata(std::string_view workspace, std::string_view value,
                                     std::string_view updatedAt) {
  // The row holds a time to the second, so saves within one second write
  // what is stored already: then it is left as it is, which spares the
  // update and its journal entry.
  return hold({{"INSERT INTO metadata (workspace, key, value, updated_at) VALUES ($1, 'state', "
                "$2, $3) ON CONFLICT (workspace, key) DO UPDATE SET value = excluded.value, "
                "updated_at = excluded.updated_at WHERE metadata.value <> excluded.value OR "
                "metadata.updated_at <> excluded.updated_at",
                {std::string(workspace), std::string(value), std::string(updatedAt)}},
               std::nullopt});
}

}  // namespace sorrel
