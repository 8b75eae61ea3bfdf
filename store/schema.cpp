// The workspace database's schema: the item tables, the metadata table and
// the journal, checked against what this program reads and writes before
// anything is created.
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <thread>

#include "store/app.h"

namespace sorrel {

namespace {

const char* const kCoreTables[] = {"records",   "artifacts", "capabilities", "capability_versions",
                                   "actions",   "triggers",  "runs",         "run_steps",
                                   "relations", "receipts"};

const char* const kFabricTables[] = {"fabric_agents",   "fabric_sessions", "fabric_events",
                                     "fabric_messages", "fabric_claims",   "fabric_health",
                                     "fabric_evidence", "proposals",       "packages"};

const char* const kItemColumns[] = {"id",    "workspace", "kind",       "status",
                                    "title", "body",      "scope",      "risk",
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

// The tables whose writes the journal records: every loaded collection, the
// metadata row and the version snapshots, so that any commit of this program
// leaves at least one entry. Step rows are written only with their runs.
std::vector<std::string> journaledTables() {
  std::vector<std::string> tables = {"metadata", "capability_versions"};
  for (const char* table : kCoreTables) {
    std::string_view name = table;
    if (name != "capability_versions" && name != "run_steps" && name != "relations") {
      tables.emplace_back(name);
    }
  }
  for (const char* table : kFabricTables) tables.emplace_back(table);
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
  auto info = db.prepare("SELECT name, pk, \"notnull\", dflt_value IS NOT NULL FROM "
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
    } else if (info->columnInt64(2) != 0 && info->columnInt64(3) == 0 && info->columnInt64(1) == 0) {
      extraRequired = true;
    }
  }
  if (rc != SQLITE_DONE) return fail(db.lastError());
  std::vector<std::string> keyColumns;
  for (auto& [order, name] : key) keyColumns.push_back(name);
  return found == layout.columns.size() && keyColumns == layout.key && !extraRequired;
}

}  // namespace

std::string singular(std::string_view table) {
  if (table.size() >= 3 && table.substr(table.size() - 3) == "ies") {
    return std::string(table.substr(0, table.size() - 3)) + "y";
  }
  if (!table.empty() && table.back() == 's') return std::string(table.substr(0, table.size() - 1));
  return std::string(table);
}

const std::vector<std::string>& allTables() {
  static const std::vector<std::string> tables = [] {
    std::vector<std::string> t = {"metadata"};
    for (const char* name : kCoreTables) t.push_back(name);
    for (const char* name : kFabricTables) t.push_back(name);
    return t;
  }();
  return tables;
}

Status App::checkLayouts(std::map<std::string, std::string>* existing) {
  auto objects = db->prepare("SELECT name, type FROM sqlite_master");
  if (!objects.ok()) return objects.status();
  int rc;
  while ((rc = objects->step()) == SQLITE_ROW) {
    (*existing)[std::string(objects->columnText(0))] = std::string(objects->columnText(1));
  }
  if (rc != SQLITE_DONE) return fail(db->lastError());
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
      auto checked = hasLayout(*db, table, *layout);
      if (!checked.ok()) return checked.status();
      fits = *checked;
    }
    if (!fits) {
      return fail("table " + table + " in " + dbPath() + " does not have " + layout->description);
    }
  }
  return Status::OK();
}

Status App::ensureJournal(const std::map<std::string, std::string>& existing) {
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
    if (existing.count("journal_" + table + "_insert") && existing.count("journal_" + table + "_update") &&
        existing.count("journal_" + table + "_delete")) {
      continue;
    }
    for (std::string& sql : journalTriggerSQL(table)) statements.push_back(std::move(sql));
  }
  for (const std::string& sql : statements) {
    Status s = db->exec(sql);
    if (!s.ok()) return s;
  }
  journal_ = true;
  return Status::OK();
}

Status App::repairJournal() {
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
  if (rc != SQLITE_DONE) return fail(db->lastError());
  bool whole = existing.count("journal") && existing.size() == 1 + 3 * journaledTables().size();
  if (whole) return Status::OK();
  bool made = !existing.count("journal");
  Status s = ensureJournal(existing);
  if (s.ok()) {
    // This change of the schema is this process's own, made under the lock
    // after taking in everything: it hides no write.
    auto schema = pragmaNumber("schema_version");
    if (schema.ok()) seenSchema_ = *schema;
  }
  if (s.ok() && made) {
    // Nothing of the new journal was read yet, and this process holds the lock.
    auto end = journalEnd();
    if (!end.ok()) return end.status();
    journalSeen_ = *end;
  }
  return s;
}

Status App::ensureSchemaOnce(bool* busy) {
  *busy = false;
  Status s = db->exec("PRAGMA busy_timeout=5000");
  // Loading sorts every table by creation time; keep that sort off the disk.
  if (s.ok()) s = db->exec("PRAGMA temp_store=MEMORY");
  std::map<std::string, std::string> existing;
  if (s.ok()) s = checkLayouts(&existing);
  if (!s.ok()) {
    *busy = (sqlite3_errcode(db->handle()) & 0xff) == SQLITE_BUSY;
    return s;
  }
  s = db->exec("PRAGMA journal_mode=WAL");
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
  if (s.ok()) s = db->exec("BEGIN IMMEDIATE");
  if (s.ok()) {
    // Another process may have made the schema since it was read.
    existing.clear();
    s = checkLayouts(&existing);
    if (s.ok()) s = db->exec(kMetadataSQL);
    for (const char* table : kCoreTables) {
      if (s.ok()) s = db->exec(itemTableSQL(table));
    }
    for (const char* table : kFabricTables) {
      if (s.ok()) s = db->exec(itemTableSQL(table));
    }
    if (s.ok()) s = ensureJournal(existing);
    if (s.ok()) s = db->exec("COMMIT");
    if (!s.ok()) (void)db->exec("ROLLBACK");
  }
  if (!s.ok()) {
    int code = sqlite3_errcode(db->handle()) & 0xff;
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

Status App::ensureSchema() {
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

}  // namespace sorrel
