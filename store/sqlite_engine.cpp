// The SQLite engine: the schema and its checks, the journal's triggers, the
// write lock, and every statement the workspace runs on the file.
#include "store/sqlite_engine.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "store/state.h"

namespace sorrel {

namespace {

const char* const kItemColumns[] = {"id",         "workspace",  "kind",  "status",
                                    "title",      "body",       "scope", "risk",
                                    "created_at", "updated_at", "data"};

std::string itemTableSQL(std::string_view table) {
  return "CREATE TABLE IF NOT EXISTS " + std::string(table) +
         " (id TEXT NOT NULL, workspace TEXT NOT NULL, kind TEXT NOT NULL, status TEXT NOT NULL, "
         "title TEXT NOT NULL, body TEXT NOT NULL, scope TEXT NOT NULL, risk TEXT NOT NULL, "
         "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, data TEXT NOT NULL, "
         "PRIMARY KEY (workspace, id))";
}

constexpr char kMetadataSQL[] =
    "CREATE TABLE IF NOT EXISTS metadata (workspace TEXT NOT NULL, key TEXT NOT NULL, "
    "value TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (workspace, key))";

// One entry per row written, in commit order. AUTOINCREMENT keeps sequence
// numbers rising even after the newest entries were deleted.
constexpr char kJournalSQL[] =
    "CREATE TABLE IF NOT EXISTS journal (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
    "workspace TEXT NOT NULL, table_name TEXT NOT NULL, row_id TEXT NOT NULL, "
    "at INTEGER NOT NULL)";

// Entries are kept long enough for a process idle for minutes to catch up
// from them; beyond that it reads every table.
constexpr int64_t kJournalHardLimit = 1000000;

// The tables whose writes the journal records: every loaded collection, the
// metadata row and the version snapshots, so that any commit of this program
// leaves at least one entry. Step rows are written only with their runs.
std::vector<std::string> journaledTables() {
  std::vector<std::string> tables;
  for (const std::string& table : allTables()) {
    if (table != "run_steps" && table != "relations") tables.push_back(table);
  }
  return tables;
}

// Triggers fill the journal in the statement that writes the row, so every
// writer keeps it: this program, an older one, or a hand edit with sqlite3.
std::vector<std::string> journalTriggerSQL(const std::string& table) {
  std::string key = table == "metadata" ? "key" : "id";
  std::string entry = "INSERT INTO journal (workspace, table_name, row_id, at) ";
  std::string at = ", CAST(strftime('%s', 'now') AS INTEGER)";
  std::string name = "journal_" + table;
  return {
      "CREATE TRIGGER IF NOT EXISTS " + name + "_insert AFTER INSERT ON " + table + " BEGIN " +
          entry + "VALUES (new.workspace, '" + table + "', new." + key + at + "); END",
      "CREATE TRIGGER IF NOT EXISTS " + name + "_update AFTER UPDATE ON " + table + " BEGIN " +
          entry + "VALUES (old.workspace, '" + table + "', old." + key + at + "); " + entry +
          "SELECT new.workspace, '" + table + "', new." + key + at + " WHERE new." + key +
          " IS NOT old." + key + " OR new.workspace IS NOT old.workspace; END",
      "CREATE TRIGGER IF NOT EXISTS " + name + "_delete AFTER DELETE ON " + table + " BEGIN " +
          entry + "VALUES (old.workspace, '" + table + "', old." + key + at + "); END",
  };
}

struct Layout {
  std::vector<std::string> columns;
  // The primary key's columns, in key order.
  std::vector<std::string> key;
  const char* description;
};

const Layout& itemLayout() {
  static const Layout layout{
      {std::begin(kItemColumns), std::end(kItemColumns)},
      {"workspace", "id"},
      "the item layout (the columns id, workspace, kind, status, title, body, scope, risk, "
      "created_at, updated_at and data, with the primary key workspace, id)"};
  return layout;
}

const Layout& metadataLayout() {
  static const Layout layout{{"workspace", "key", "value", "updated_at"},
                             {"workspace", "key"},
                             "the metadata layout (the columns workspace, key, value and "
                             "updated_at, with the primary key workspace, key)"};
  return layout;
}

const Layout& journalLayout() {
  static const Layout layout{{"seq", "workspace", "table_name", "row_id", "at"},
                             {"seq"},
                             "the journal layout (the columns seq, workspace, table_name, "
                             "row_id and at, with the primary key seq)"};
  return layout;
}

// Whether the table has every column of the layout and its primary key; more
// columns are allowed when they may be left out of an insert.
Result<bool> hasLayout(Database& db, const std::string& table, const Layout& layout) {
  auto info = db.prepare(
      "SELECT name, pk, \"notnull\", dflt_value IS NOT NULL FROM "
      "pragma_table_info(?1)");
  if (!info.ok()) return info.status();
  Status s = info->bind(1, table);
  if (!s.ok()) return s;
  std::map<int64_t, std::string> key;
  size_t found = 0;
  bool extraRequired = false;
  int rc;
  while ((rc = info->step()) == SQLITE_ROW) {
    std::string name(info->columnText(0));
    if (info->columnInt64(1) > 0) key[info->columnInt64(1)] = name;
    if (std::find(layout.columns.begin(), layout.columns.end(), name) != layout.columns.end()) {
      ++found;
    } else if (info->columnInt64(2) != 0 && info->columnInt64(3) == 0 &&
               info->columnInt64(1) == 0) {
      extraRequired = true;
    }
  }
  if (rc != SQLITE_DONE) return fail(db.lastError());
  std::vector<std::string> keyColumns;
  for (auto& [order, name] : key) keyColumns.push_back(name);
  return found == layout.columns.size() && keyColumns == layout.key && !extraRequired;
}

}  // namespace

Result<std::unique_ptr<SqliteEngine>> SqliteEngine::open(const std::string& path) {
  auto opened = Database::open(path);
  if (!opened.ok()) return opened.status();
  return std::unique_ptr<SqliteEngine>(new SqliteEngine(path, std::move(*opened)));
}

Result<Statement*> SqliteEngine::statement(const std::string& key, const std::string& sql) {
  auto it = statements_.find(key);
  if (it == statements_.end()) {
    auto prepared = db_->prepare(sql);
    if (!prepared.ok()) return prepared.status();
    it = statements_.emplace(key, std::move(*prepared)).first;
  }
  return &it->second;
}

Status SqliteEngine::stepDone(Statement& statement) {
  int rc = statement.step();
  statement.reset();
  if (rc != SQLITE_DONE) return fail(db_->lastError());
  return Status::OK();
}

Status SqliteEngine::run(const std::string& sql) {
  auto prepared = statement(sql, sql);
  if (!prepared.ok()) return prepared.status();
  return stepDone(**prepared);
}

Result<int64_t> SqliteEngine::pragmaNumber(const std::string& name) {
  auto query = statement("#" + name, "PRAGMA " + name);
  if (!query.ok()) return query.status();
  Statement& pragma = **query;
  int rc = pragma.step();
  int64_t version = rc == SQLITE_ROW ? pragma.columnInt64(0) : -1;
  pragma.reset();
  if (rc != SQLITE_ROW) return fail(db_->lastError());
  return version;
}

// --- Schema ---

Status SqliteEngine::checkLayouts(std::map<std::string, std::string>* existing) {
  auto objects = db_->prepare("SELECT name, type FROM sqlite_master");
  if (!objects.ok()) return objects.status();
  int rc;
  while ((rc = objects->step()) == SQLITE_ROW) {
    (*existing)[std::string(objects->columnText(0))] = std::string(objects->columnText(1));
  }
  if (rc != SQLITE_DONE) return fail(db_->lastError());
  std::vector<std::pair<std::string, const Layout*>> expected;
  for (const std::string& table : allTables()) {
    expected.emplace_back(table, table == "metadata" ? &metadataLayout() : &itemLayout());
  }
  expected.emplace_back("journal", &journalLayout());
  for (const auto& [table, layout] : expected) {
    auto it = existing->find(table);
    if (it == existing->end()) continue;
    // A table of another layout is never written into: it is not ours.
    bool fits = false;
    if (it->second == "table") {
      auto checked = hasLayout(*db_, table, *layout);
      if (!checked.ok()) return checked.status();
      fits = *checked;
    }
    if (!fits) {
      return fail("table " + table + " in " + path_ + " does not have " + layout->description);
    }
  }
  return Status::OK();
}

Status SqliteEngine::ensureJournal(const std::map<std::string, std::string>& existing) {
  std::vector<std::string> statements;
  if (!existing.count("journal")) {
    statements.emplace_back(kJournalSQL);
    // Sequence numbers of a new journal start above any an earlier journal of
    // this file can have reached, so a process that read that one sees a gap.
    int64_t start = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    statements.push_back(
        "INSERT INTO sqlite_sequence (name, seq) SELECT 'journal', " + std::to_string(start) +
        " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'journal')");
  }
  for (const std::string& table : journaledTables()) {
    if (existing.count("journal_" + table + "_insert") &&
        existing.count("journal_" + table + "_update") &&
        existing.count("journal_" + table + "_delete")) {
      continue;
    }
    for (std::string& sql : journalTriggerSQL(table)) statements.push_back(std::move(sql));
  }
  for (const std::string& sql : statements) {
    Status s = db_->exec(sql);
    if (!s.ok()) return s;
  }
  journal_ = true;
  return Status::OK();
}

Status SqliteEngine::repairJournal(bool* changed, bool* made) {
  *changed = *made = false;
  std::map<std::string, std::string> existing;
  auto objects = statement("#schema_objects",
                           "SELECT name, type FROM sqlite_master WHERE name = 'journal' OR "
                           "(type = 'trigger' AND name LIKE 'journal\\_%' ESCAPE '\\')");
  if (!objects.ok()) return objects.status();
  Statement& select = **objects;
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    existing[std::string(select.columnText(0))] = std::string(select.columnText(1));
  }
  select.reset();
  if (rc != SQLITE_DONE) return fail(db_->lastError());
  bool whole = existing.count("journal") && existing.size() == 1 + 3 * journaledTables().size();
  if (whole) return Status::OK();
  *changed = true;
  *made = !existing.count("journal");
  return ensureJournal(existing);
}

Status SqliteEngine::ensureSchemaOnce(bool* busy) {
  *busy = false;
  Status s = db_->exec("PRAGMA busy_timeout=5000");
  // Loading sorts every table by creation time; keep that sort off the disk.
  if (s.ok()) s = db_->exec("PRAGMA temp_store=MEMORY");
  std::map<std::string, std::string> existing;
  if (s.ok()) s = checkLayouts(&existing);
  if (!s.ok()) {
    *busy = (sqlite3_errcode(db_->handle()) & 0xff) == SQLITE_BUSY;
    return s;
  }
  s = db_->exec("PRAGMA journal_mode=WAL");
  bool complete = existing.count("journal") > 0;
  for (const std::string& table : allTables()) complete = complete && existing.count(table) > 0;
  for (const std::string& table : journaledTables()) {
    for (const char* kind : {"_insert", "_update", "_delete"}) {
      complete = complete && existing.count("journal_" + table + kind) > 0;
    }
  }
  if (s.ok() && complete) {
    journal_ = true;
    return s;
  }
  if (s.ok()) s = db_->exec("BEGIN IMMEDIATE");
  if (s.ok()) {
    // Another process may have made the schema since it was read.
    existing.clear();
    s = checkLayouts(&existing);
    if (s.ok()) s = db_->exec(kMetadataSQL);
    for (const std::string& table : allTables()) {
      if (s.ok() && table != "metadata") s = db_->exec(itemTableSQL(table));
    }
    if (s.ok()) s = ensureJournal(existing);
    if (s.ok()) s = db_->exec("COMMIT");
    if (!s.ok()) (void)db_->exec("ROLLBACK");
  }
  if (!s.ok()) {
    int code = sqlite3_errcode(db_->handle()) & 0xff;
    *busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    // A file that cannot be written but holds every table is served as it
    // is, without a journal, until it can be written again.
    bool tables = true;
    for (const std::string& table : allTables()) tables = tables && existing.count(table) > 0;
    if (code == SQLITE_READONLY && tables) {
      journal_ = existing.count("journal") > 0;
      return Status::OK();
    }
  }
  return s;
}

Status SqliteEngine::ensureSchema() {
  // Servers that start together on a new workspace meet each other's locks
  // here, and SQLite reports some of them at once instead of waiting (while
  // another connection switches the file to WAL): so the step is tried again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool busy = false;
    Status s = ensureSchemaOnce(&busy);
    if (s.ok() || !busy || std::chrono::steady_clock::now() > deadline) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// --- Transactions ---

Status SqliteEngine::reopenWritable() {
  // A connection opened while the file could not be written stays read-only;
  // once the file can be written, a new connection can.
  auto opened = Database::open(path_);
  if (!opened.ok()) return opened.status();
  if (sqlite3_db_readonly((*opened)->handle(), "main") == 1) return Status::OK();
  statements_.clear();
  db_ = std::move(*opened);
  return ensureSchema();
}

Status SqliteEngine::beginWrite() {
  if (sqlite3_db_readonly(db_->handle(), "main") == 1) {
    Status s = reopenWritable();
    if (!s.ok()) return s;
  }
  Status s = run("BEGIN IMMEDIATE");
  if (!s.ok()) {
    if (sqlite3_errcode(db_->handle()) == SQLITE_BUSY) {
      return fail("workspace is busy: another process holds the write lock (" + s.message() + ")");
    }
    return s;
  }
  inTransaction_ = true;
  return Status::OK();
}

Status SqliteEngine::beginRead() {
  Status s = run("BEGIN");
  if (s.ok()) inTransaction_ = true;
  return s;
}

Status SqliteEngine::commit() {
  Status s = run("COMMIT");
  if (s.ok()) inTransaction_ = false;
  return s;
}

Status SqliteEngine::rollback() {
  inTransaction_ = false;
  if (sqlite3_get_autocommit(db_->handle()) != 0) return Status::OK();
  return run("ROLLBACK");
}

// --- Journal ---

Result<int64_t> SqliteEngine::journalEnd() {
  // The last number handed out, even when its entry was pruned since.
  auto query =
      statement("#journal_end",
                "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'journal'), "
                "(SELECT max(seq) FROM journal), 0)");
  if (!query.ok()) return query.status();
  Statement& select = **query;
  int rc = select.step();
  int64_t end = rc == SQLITE_ROW ? select.columnInt64(0) : 0;
  select.reset();
  // A journal dropped by hand is made again by the next save, here or in
  // another process; until then commits are noticed without it.
  journal_ = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW) return fail(db_->lastError());
  return end;
}

Status SqliteEngine::readJournal(int64_t after, std::string_view workspace,
                                 const std::vector<std::string_view>& rowsOf, bool* kept,
                                 const std::function<bool(const JournalEntry&)>& visit) {
  // Numbers have no holes here: the reader finds pruned entries by a hole.
  // Rows are read one by one, each by a statement prepared once.
  (void)rowsOf;
  *kept = true;
  auto entries = statement("#journal_entries",
                           "SELECT seq, workspace = ?2, table_name, row_id FROM journal "
                           "WHERE seq > ?1 ORDER BY seq");
  if (!entries.ok()) return entries.status();
  Statement& select = **entries;
  Status s = select.bindInt64(1, after);
  if (s.ok()) s = select.bind(2, workspace);
  if (!s.ok()) return s;
  int rc;
  JournalEntry entry;
  while ((rc = select.step()) == SQLITE_ROW) {
    entry.seq = select.columnInt64(0);
    entry.thisWorkspace = select.columnInt64(1) != 0;
    entry.table.assign(select.columnText(2));
    entry.rowID.assign(select.columnText(3));
    if (!visit(entry)) break;
  }
  select.reset();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(db_->lastError());
  return Status::OK();
}

Status SqliteEngine::pruneJournal(int64_t end) {
  // Old entries are looked for once a minute: a burst of young entries is not
  // scanned at every save.
  auto now = std::chrono::steady_clock::now();
  bool due = now >= nextPrune_ || (prunedThrough_ != 0 && end - prunedThrough_ > kJournalHardLimit);
  if (!due) return Status::OK();
  nextPrune_ = now + std::chrono::minutes(1);
  auto prune = statement("#journal_prune",
                         "DELETE FROM journal WHERE seq <= ?1 - 10000 AND "
                         "(at < CAST(strftime('%s', 'now') AS INTEGER) - 900 OR "
                         "seq <= ?1 - " +
                             std::to_string(kJournalHardLimit) + ")");
  if (!prune.ok()) return prune.status();
  Statement& remove = **prune;
  Status s = remove.bindInt64(1, end);
  if (s.ok()) s = stepDone(remove);
  if (s.ok()) prunedThrough_ = end;
  return s;
}

// --- Rows ---

Result<size_t> SqliteEngine::countRows(std::string_view table) {
  auto count = db_->prepare("SELECT count(*) FROM " + std::string(table));
  if (!count.ok()) return count.status();
  if (count->step() != SQLITE_ROW) return fail(db_->lastError());
  return static_cast<size_t>(count->columnInt64(0));
}

Result<size_t> SqliteEngine::roughRowCount(std::string_view table) {
  // The largest row number: one step down the table's tree. It counts rows
  // deleted since, and rows given large numbers by hand make it larger still.
  auto largest = db_->prepare("SELECT coalesce(max(rowid), 0) FROM " + std::string(table));
  if (!largest.ok()) return largest.status();
  if (largest->step() != SQLITE_ROW) return fail(db_->lastError());
  return static_cast<size_t>(std::max<int64_t>(largest->columnInt64(0), 0));
}

Status SqliteEngine::readTable(
    std::string_view table, std::string_view workspace,
    const std::function<Status(std::string_view, std::string_view, std::string_view)>& visit) {
  // The table's own order: sorting whole rows in SQLite would hold a second
  // copy of the table while it sorts.
  auto select = db_->prepare("SELECT id, created_at, data FROM " + std::string(table) +
                             " NOT INDEXED WHERE workspace = ?1");
  if (!select.ok()) return select.status();
  Status s = select->bind(1, workspace);
  if (!s.ok()) return s;
  for (;;) {
    int rc = select->step();
    if (rc == SQLITE_DONE) return Status::OK();
    if (rc != SQLITE_ROW) return fail(db_->lastError());
    s = visit(select->columnText(0), select->columnText(1), select->columnText(2));
    if (!s.ok()) return s;
  }
}

Result<std::optional<std::string>> SqliteEngine::readRow(std::string_view table,
                                                         std::string_view workspace,
                                                         std::string_view id) {
  auto query = statement("#row " + std::string(table), "SELECT data FROM " + std::string(table) +
                                                           " WHERE workspace = ?1 AND id = ?2");
  if (!query.ok()) return query.status();
  Statement& select = **query;
  Status s = select.bind(1, workspace);
  if (s.ok()) s = select.bind(2, id);
  if (!s.ok()) return s;
  int rc = select.step();
  std::optional<std::string> data;
  if (rc == SQLITE_ROW) data.emplace(select.columnText(0));
  select.reset();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(db_->lastError());
  return data;
}

Status SqliteEngine::writeRow(std::string_view table, std::string_view workspace,
                              const ItemRow& row, bool replaceExisting, RowRefusal* refused) {
  std::string sql = "INSERT INTO " + std::string(table) +
                    " (id, workspace, kind, status, title, body, scope, risk, created_at, "
                    "updated_at, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
  if (replaceExisting) {
    sql +=
        " ON CONFLICT(workspace, id) DO UPDATE SET kind = excluded.kind, "
        "status = excluded.status, title = excluded.title, body = excluded.body, "
        "scope = excluded.scope, risk = excluded.risk, created_at = excluded.created_at, "
        "updated_at = excluded.updated_at, data = excluded.data";
  }
  // Statements are prepared once per table and kind and kept for later saves.
  auto prepared = statement(std::string(table) + (replaceExisting ? "#upsert" : "#insert"), sql);
  if (!prepared.ok()) return prepared.status();
  Statement& insert = **prepared;
  const std::string_view columns[] = {row.id,        workspace,     row.kind,  row.status,
                                      row.title,     row.body,      row.scope, row.risk,
                                      row.createdAt, row.updatedAt, row.data};
  Status s;
  for (int i = 0; s.ok() && i < 11; ++i) s = insert.bind(i + 1, columns[i]);
  bool bound = s.ok();
  int rc = bound ? insert.step() : SQLITE_OK;
  if (bound && rc != SQLITE_DONE) s = fail(db_->lastError());
  if (!s.ok() && refused != nullptr) {
    int code = sqlite3_extended_errcode(db_->handle());
    if (!bound || (code & 0xff) == SQLITE_TOOBIG) {
      *refused = RowRefusal::kTooLarge;
    } else if (code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE ||
               code == SQLITE_CONSTRAINT_CHECK || code == SQLITE_CONSTRAINT_NOTNULL) {
      *refused = RowRefusal::kConflict;
    } else {
      *refused = RowRefusal::kNone;
    }
  }
  insert.reset();
  return s;
}

Status SqliteEngine::deleteRow(std::string_view table, std::string_view workspace,
                               std::string_view id) {
  auto prepared =
      statement("#delete " + std::string(table),
                "DELETE FROM " + std::string(table) + " WHERE workspace = ?1 AND id = ?2");
  if (!prepared.ok()) return prepared.status();
  Statement& remove = **prepared;
  Status s = remove.bind(1, workspace);
  if (s.ok()) s = remove.bind(2, id);
  if (!s.ok()) {
    remove.reset();
    return s;
  }
  return stepDone(remove);
}

Status SqliteEngine::deleteAll(std::string_view table, std::string_view workspace) {
  auto remove = db_->prepare("DELETE FROM " + std::string(table) + " WHERE workspace = ?1");
  if (!remove.ok()) return remove.status();
  Status s = remove->bind(1, workspace);
  if (s.ok() && remove->step() != SQLITE_DONE) s = fail(db_->lastError());
  return s;
}

Status SqliteEngine::writeMetadata(std::string_view workspace, std::string_view value,
                                   std::string_view updatedAt) {
  auto prepared = statement(
      "#metadata",
      "INSERT INTO metadata (workspace, key, value, updated_at) VALUES (?1, 'state', ?2, ?3) "
      "ON CONFLICT(workspace, key) DO UPDATE SET value = excluded.value, "
      "updated_at = excluded.updated_at");
  if (!prepared.ok()) return prepared.status();
  Statement& upsert = **prepared;
  Status s = upsert.bind(1, workspace);
  if (s.ok()) s = upsert.bind(2, value);
  if (s.ok()) s = upsert.bind(3, updatedAt);
  if (!s.ok()) {
    upsert.reset();
    return s;
  }
  return stepDone(upsert);
}

}  // namespace sorrel
