#include "store/postgres_schema.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "store/state.h"

namespace sorrel {

namespace {

// Advisory locks of two keys live apart from single-key ones; the first key
// tells this program's locks from others' ("sor" as a number, 7565170, for
// the workspace locks; one more for the schema's), the second what they guard.
constexpr char kSchemaLockSQL[] = "SELECT pg_advisory_xact_lock(7565171, 0)";

// Text columns compare as bytes, as SQLite compares them, whatever the
// database's collation: orders and keys stay the same in both stores.
std::string itemTableSQL(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + table +
         " (id TEXT COLLATE \"C\" NOT NULL, workspace TEXT COLLATE \"C\" NOT NULL, "
         "kind TEXT COLLATE \"C\" NOT NULL, status TEXT COLLATE \"C\" NOT NULL, "
         "title TEXT COLLATE \"C\" NOT NULL, body TEXT COLLATE \"C\" NOT NULL, "
         "scope TEXT COLLATE \"C\" NOT NULL, risk TEXT COLLATE \"C\" NOT NULL, "
         "created_at TEXT COLLATE \"C\" NOT NULL, updated_at TEXT COLLATE \"C\" NOT NULL, "
         "data TEXT COLLATE \"C\" NOT NULL, PRIMARY KEY (workspace, id))";
}

constexpr char kMetadataSQL[] =
    "CREATE TABLE IF NOT EXISTS metadata (workspace TEXT COLLATE \"C\" NOT NULL, "
    "key TEXT COLLATE \"C\" NOT NULL, value TEXT COLLATE \"C\" NOT NULL, "
    "updated_at TEXT COLLATE \"C\" NOT NULL, PRIMARY KEY (workspace, key))";

// The identity's cache stays 1: with a cache per session, numbers would no
// longer rise in the order they are taken. A new journal starts above any
// number an earlier one of this database can have reached (microseconds
// since 1970), so a reader of the earlier one sees the numbers go back.
std::string journalSQL() {
  int64_t start = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "CREATE TABLE IF NOT EXISTS journal (seq BIGINT GENERATED ALWAYS AS IDENTITY "
         "(START WITH " +
         std::to_string(start) +
         " CACHE 1) PRIMARY KEY, workspace TEXT COLLATE \"C\" NOT NULL, "
         "table_name TEXT COLLATE \"C\" NOT NULL, row_id TEXT COLLATE \"C\" NOT NULL, "
         "at BIGINT NOT NULL)";
}

constexpr char kJournalIndexSQL[] =
    "CREATE INDEX IF NOT EXISTS journal_workspace_seq ON journal (workspace, seq)";

// The bodies are compared with what the server holds, so a changed body is
// installed by the next start.
constexpr char kLockFunctionBody[] =
    "SELECT pg_advisory_xact_lock(7565170, hashtext(workspace_name))";

// One entry per row written, as SQLite's triggers write them: the old row's
// key for an update or delete, the new row's for an insert, and for an update
// that moves the row to another key or workspace, the new one as well. The
// key column is read in separate statements because PL/pgSQL plans each
// statement for the row type of the table it fires on.
constexpr char kJournalFunctionBody[] = R"(
DECLARE
  new_key text;
  old_key text;
  moment bigint := floor(extract(epoch FROM now()))::bigint;
BEGIN
  IF TG_TABLE_NAME = 'metadata' THEN
    IF TG_OP <> 'DELETE' THEN new_key := NEW.key; END IF;
    IF TG_OP <> 'INSERT' THEN old_key := OLD.key; END IF;
  ELSE
    IF TG_OP <> 'DELETE' THEN new_key := NEW.id; END IF;
    IF TG_OP <> 'INSERT' THEN old_key := OLD.id; END IF;
  END IF;
  IF TG_OP <> 'INSERT' THEN
    PERFORM sorrel_lock_workspace(OLD.workspace);
    INSERT INTO journal (workspace, table_name, row_id, at)
      VALUES (OLD.workspace, TG_TABLE_NAME, old_key, moment);
  END IF;
  IF TG_OP = 'INSERT' OR (TG_OP = 'UPDATE' AND (new_key IS DISTINCT FROM old_key OR
                                                NEW.workspace IS DISTINCT FROM OLD.workspace)) THEN
    PERFORM sorrel_lock_workspace(NEW.workspace);
    INSERT INTO journal (workspace, table_name, row_id, at)
      VALUES (NEW.workspace, TG_TABLE_NAME, new_key, moment);
  END IF;
  RETURN NULL;
END
)";

std::string functionSQL(std::string_view head, std::string_view body) {
  std::string sql(head);
  sql.append(" AS $body$").append(body).append("$body$");
  return sql;
}

std::string lockFunctionSQL() {
  return functionSQL(
      "CREATE OR REPLACE FUNCTION sorrel_lock_workspace(workspace_name text) RETURNS void "
      "LANGUAGE sql",
      kLockFunctionBody);
}

std::string journalFunctionSQL() {
  return functionSQL(
      "CREATE OR REPLACE FUNCTION sorrel_journal_entry() RETURNS trigger LANGUAGE plpgsql",
      kJournalFunctionBody);
}

std::string triggerName(const std::string& table) { return "journal_" + table; }

std::string triggerSQL(const std::string& table) {
  return "CREATE OR REPLACE TRIGGER " + triggerName(table) +
         " AFTER INSERT OR UPDATE OR DELETE ON " + table +
         " FOR EACH ROW EXECUTE FUNCTION sorrel_journal_entry()";
}

// The tables whose writes the journal records: every table of a loaded
// collection, the metadata row and the version snapshots. Step rows are
// written only with their runs, and the relations table is never written.
std::vector<std::string> journaledTables() {
  std::vector<std::string> tables;
  for (const std::string& table : allTables()) {
    if (table != "run_steps" && table != "relations") tables.push_back(table);
  }
  return tables;
}

struct Layout {
  std::vector<std::string> columns;
  // The primary key's columns, in key order.
  std::vector<std::string> key;
  const char* description;
};

const Layout& itemLayout() {
  static const Layout layout{
      {"id", "workspace", "kind", "status", "title", "body", "scope", "risk", "created_at",
       "updated_at", "data"},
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

// A PostgreSQL array literal of names made only of letters, digits and '_'.
std::string nameArray(const std::vector<std::string>& names) {
  std::string text = "{";
  for (const std::string& name : names) text += (text.size() > 1 ? "," : "") + name;
  return text + "}";
}

// What the current schema holds of ours.
struct Found {
  struct Table {
    std::string kind;  // pg_class.relkind: "r" for a table
    std::set<std::string> columns;
    std::map<int64_t, std::string> key;
    // A column of no layout that an insert must fill (NOT NULL, no default).
    bool extraRequired = false;
  };
  std::map<std::string, Table> tables;
  std::set<std::string> triggers;  // enabled journal triggers, by table
  bool journalIndex = false;
  bool lockFunction = false;  // present with the body this program installs
  bool journalFunction = false;
};

Result<Found> inspect(PostgresConnection& db) {
  std::vector<std::string> names = allTables();
  names.push_back("journal");
  std::vector<std::string> known = itemLayout().columns;
  for (const Layout* layout : {&metadataLayout(), &journalLayout()}) {
    known.insert(known.end(), layout->columns.begin(), layout->columns.end());
  }
  Found found;
  auto columns = db.query(
      "SELECT c.relname, c.relkind, a.attname, "
      "a.attnotnull AND NOT a.atthasdef AND a.attidentity = '' AND a.attgenerated = '', "
      "(SELECT k.n FROM unnest(i.indkey) WITH ORDINALITY AS k(attnum, n) "
      " WHERE k.attnum = a.attnum) "
      "FROM pg_class c "
      "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
      "LEFT JOIN pg_index i ON i.indrelid = c.oid AND i.indisprimary "
      "WHERE c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
      "AND c.relname = ANY ($1::text[])",
      {nameArray(names)});
  if (!columns.ok()) return columns.status();
  for (int row = 0; row < columns->rows(); ++row) {
    Found::Table& table = found.tables[std::string(columns->text(row, 0))];
    table.kind = std::string(columns->text(row, 1));
    std::string column(columns->text(row, 2));
    if (!columns->isNull(row, 4)) table.key[columns->number(row, 4)] = column;
    table.columns.insert(column);
    if (columns->text(row, 3) == "t" &&
        std::find(known.begin(), known.end(), column) == known.end()) {
      table.extraRequired = true;
    }
  }
  auto objects = db.query(
      "SELECT 'trigger', c.relname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
      "WHERE NOT t.tgisinternal AND t.tgenabled = 'O' AND t.tgname = 'journal_' || c.relname "
      "AND t.tgfoid = to_regprocedure('sorrel_journal_entry()') "
      "AND c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
      "UNION ALL SELECT 'index', '' WHERE to_regclass('journal_workspace_seq') IS NOT NULL "
      "UNION ALL SELECT 'function', p.proname FROM pg_proc p "
      "WHERE p.oid IN (to_regprocedure('sorrel_lock_workspace(text)'), "
      "                to_regprocedure('sorrel_journal_entry()')) "
      "AND p.prosrc = CASE p.proname WHEN 'sorrel_lock_workspace' THEN $1 ELSE $2 END",
      {kLockFunctionBody, kJournalFunctionBody});
  if (!objects.ok()) return objects.status();
  for (int row = 0; row < objects->rows(); ++row) {
    std::string_view what = objects->text(row, 0), name = objects->text(row, 1);
    if (what == "trigger") found.triggers.emplace(name);
    if (what == "index") found.journalIndex = true;
    if (what == "function" && name == "sorrel_lock_workspace") found.lockFunction = true;
    if (what == "function" && name == "sorrel_journal_entry") found.journalFunction = true;
  }
  return found;
}

// Fails when a table of one of our names exists with another layout: it is
// not ours, and nothing is written into it.
Status checkLayouts(const Found& found) {
  std::vector<std::pair<std::string, const Layout*>> expected;
  for (const std::string& table : allTables()) {
    expected.emplace_back(table, table == "metadata" ? &metadataLayout() : &itemLayout());
  }
  expected.emplace_back("journal", &journalLayout());
  for (const auto& [name, layout] : expected) {
    auto it = found.tables.find(name);
    if (it == found.tables.end()) continue;
    const Found::Table& table = it->second;
    bool fits = table.kind == "r" && !table.extraRequired;
    for (const std::string& column : layout->columns) fits = fits && table.columns.count(column);
    std::vector<std::string> key;
    for (const auto& [order, column] : table.key) key.push_back(column);
    if (!fits || key != layout->key) {
      return fail("table " + name + " in the database does not have " + layout->description);
    }
  }
  return Status::OK();
}

bool complete(const Found& found) {
  bool all = found.tables.count("journal") && found.journalIndex && found.lockFunction &&
             found.journalFunction;
  for (const std::string& table : allTables()) all = all && found.tables.count(table);
  for (const std::string& table : journaledTables()) all = all && found.triggers.count(table);
  return all;
}

// Creates what is missing inside the open transaction; `made` tells whether
// a new journal was started.
Status createIn(PostgresConnection& db, bool* made) {
  *made = false;
  // Two servers starting on a new database would otherwise race in CREATE
  // (both pass IF NOT EXISTS, one fails on the catalog's unique keys).
  auto locked = db.query(kSchemaLockSQL);
  if (!locked.ok()) return locked.status();
  // What the other one made meanwhile is checked, then left alone.
  auto found = inspect(db);
  if (!found.ok()) return found.status();
  Status s = checkLayouts(*found);
  if (!s.ok() || complete(*found)) return s;
  *made = !found->tables.count("journal");
  std::vector<std::string> statements = {kMetadataSQL};
  for (const std::string& table : allTables()) {
    if (table != "metadata") statements.push_back(itemTableSQL(table));
  }
  if (!found->tables.count("journal")) statements.push_back(journalSQL());
  statements.emplace_back(kJournalIndexSQL);
  if (!found->lockFunction) statements.push_back(lockFunctionSQL());
  if (!found->journalFunction) statements.push_back(journalFunctionSQL());
  for (const std::string& table : journaledTables()) {
    if (!found->triggers.count(table)) statements.push_back(triggerSQL(table));
  }
  for (const std::string& sql : statements) {
    s = db.exec(sql);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status create(PostgresConnection& db) {
  auto transaction = PostgresTransaction::begin(db);
  if (!transaction.ok()) return transaction.status();
  bool made = false;
  Status s = createIn(db, &made);
  if (!s.ok()) return s;
  return transaction->commit();
}

}  // namespace

Status ensurePostgresSchema(PostgresConnection& db) {
  auto found = inspect(db);
  if (!found.ok()) return found.status();
  Status s = checkLayouts(*found);
  if (!s.ok() || complete(*found)) return s;
  return create(db);
}

Status repairPostgresJournal(PostgresConnection& db, bool* changed, bool* made) {
  *changed = *made = false;
  if (!db.inTransaction()) return fail("repairing the journal needs an open transaction");
  auto found = inspect(db);
  if (!found.ok()) return found.status();
  Status s = checkLayouts(*found);
  if (!s.ok() || complete(*found)) return s;
  *changed = true;
  return createIn(db, made);
}

PostgresStatement journalSchemaStampStatement() {
  // The journal table's identity and every journal trigger's identity and
  // state: dropping, making anew or disabling any of them moves the number.
  // It runs with every transaction, so it reads no more than the few rows
  // of pg_trigger: a table's name is looked up through the catalog cache
  // (regclass prints a table of the current schema unqualified), where a
  // join with pg_class would scan all of it.
  return {
      "SELECT coalesce(to_regclass('journal')::oid::int8, 0) * 1000003 + "
      "coalesce((SELECT sum(hashtext(t.oid::text || t.tgenabled::text)) FROM pg_trigger t "
      "WHERE NOT t.tgisinternal AND t.tgname LIKE 'journal\\_%' "
      "AND t.tgname = 'journal_' || t.tgrelid::regclass::text), 0)::int8",
      {}};
}

Result<int64_t> journalSchemaStamp(PostgresConnection& db) {
  PostgresStatement statement = journalSchemaStampStatement();
  auto stamp = db.query(statement.sql, statement.values);
  if (!stamp.ok()) return stamp.status();
  return stamp->number(0, 0);
}

PostgresStatement workspaceLockStatement(const std::string& workspace,
                                         std::chrono::milliseconds wait) {
  // The timeout is set (by the subquery, which runs first) before the lock
  // is waited for.
  return {"SELECT sorrel_lock_workspace($2) FROM (SELECT set_config('lock_timeout', $1, true)) AS t",
          {std::to_string(wait.count()) + "ms", workspace}};
}

Status workspaceLockFailure(const PostgresConnection& db, const Status& failed) {
  if (db.lastState() == "55P03") {
    return fail("workspace is busy: another process holds the write lock (" + failed.message() +
                ")");
  }
  return failed;
}

Status lockWorkspace(PostgresConnection& db, const std::string& workspace,
                     std::chrono::milliseconds wait) {
  if (!db.inTransaction()) return fail("the workspace lock needs an open transaction");
  PostgresStatement statement = workspaceLockStatement(workspace, wait);
  auto locked = db.query(statement.sql, statement.values);
  return locked.ok() ? Status::OK() : workspaceLockFailure(db, locked.status());
}

PostgresStatement journalEndStatement(const std::string& workspace) {
  return {"SELECT coalesce(max(seq), 0) FROM journal WHERE workspace = $1", {workspace}};
}

Result<int64_t> journalEnd(PostgresConnection& db, const std::string& workspace) {
  PostgresStatement statement = journalEndStatement(workspace);
  int64_t sessions = db.sessions();
  auto end = db.query(statement.sql, statement.values);
  if (!end.ok() && db.lastState() == "08006" && !db.inTransaction() && db.sessions() == sessions) {
    end = db.query(statement.sql, statement.values);
  }
  if (!end.ok()) return end.status();
  return end->number(0, 0);
}

}  // namespace sorrel
