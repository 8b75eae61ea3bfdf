// The item tables: schema, loading and saving of collections, and the
// completion of objects before they are written.
#include "store/app.h"
#include "store/ids.h"
#include "store/json_text.h"

namespace sorrel {

namespace {

std::string itemTableSQL(std::string_view table) {
  return "CREATE TABLE IF NOT EXISTS " + std::string(table) +
         " (id TEXT NOT NULL, workspace TEXT NOT NULL, kind TEXT NOT NULL, status TEXT NOT NULL, "
         "title TEXT NOT NULL, body TEXT NOT NULL, scope TEXT NOT NULL, risk TEXT NOT NULL, "
         "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, data TEXT NOT NULL, "
         "PRIMARY KEY (workspace, id))";
}

const char* const kCoreTables[] = {"records", "artifacts", "capabilities", "capability_versions",
                                   "actions", "triggers",  "runs",         "run_steps",
                                   "relations", "receipts"};

const char* const kFabricTables[] = {"fabric_agents",   "fabric_sessions", "fabric_events",
                                     "fabric_messages", "fabric_claims",   "fabric_health",
                                     "fabric_evidence", "proposals",       "packages"};

// The text of the first present key, or the fallback.
std::string firstPresent(const Object& o, std::initializer_list<std::string_view> keys,
                         std::string_view fallback) {
  for (std::string_view key : keys) {
    std::string text = argString(o, key);
    if (!text.empty()) return text;
  }
  return std::string(fallback);
}

Result<Statement> prepareInsert(Database& db, std::string_view table) {
  return db.prepare("INSERT INTO " + std::string(table) +
                    " (id, workspace, kind, status, title, body, scope, risk, created_at, "
                    "updated_at, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
}

// Binds the eleven columns of a completed object and runs the insert.
Status runInsert(Database& db, Statement& insert, const std::string& workspace, const Object& n) {
  insert.bind(1, argString(n, "id"));
  insert.bind(2, workspace);
  insert.bind(3, argString(n, "kind"));
  insert.bind(4, argString(n, "status"));
  insert.bind(5, firstPresent(n, {"title", "name", "id"}, ""));
  insert.bind(6, firstPresent(n, {"body", "summary"}, ""));
  insert.bind(7, argString(n, "scope"));
  insert.bind(8, argString(n, "risk", "low"));
  insert.bind(9, argString(n, "created_at"));
  insert.bind(10, argString(n, "updated_at"));
  insert.bind(11, jsonSummary(n));
  int rc = insert.step();
  insert.reset();
  if (rc != SQLITE_DONE) return fail(db.lastError());
  return Status::OK();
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

Status App::ensureSchema() {
  Status s = db->exec("PRAGMA journal_mode=WAL");
  if (s.ok()) s = db->exec("PRAGMA busy_timeout=5000");
  if (s.ok()) {
    s = db->exec(
        "CREATE TABLE IF NOT EXISTS metadata (workspace TEXT NOT NULL, key TEXT NOT NULL, "
        "value TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (workspace, key))");
  }
  for (const char* table : kCoreTables) {
    if (s.ok()) s = db->exec(itemTableSQL(table));
  }
  for (const char* table : kFabricTables) {
    if (s.ok()) s = db->exec(itemTableSQL(table));
  }
  return s;
}

Status App::loadCollections() {
  for (StoredCollection& stored : storedCollections(state)) {
    auto rows = loadTable(stored.table);
    if (!rows.ok()) return rows.status();
    stored.collection->assign(std::move(*rows));
  }
  return Status::OK();
}

Result<std::vector<Object>> App::loadTable(std::string_view table) {
  auto select = db->prepare("SELECT data FROM " + std::string(table) +
                            " WHERE workspace = ?1 ORDER BY created_at, id");
  if (!select.ok()) return Error{select.message()};
  select->bind(1, workspace);
  std::vector<Object> rows;
  for (;;) {
    int rc = select->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(db->lastError());
    auto parsed = parseJSON(select->columnText(0));
    if (!parsed.ok()) return fail("load " + std::string(table) + ": " + parsed.message());
    if (!parsed->is_object()) {
      return fail("load " + std::string(table) + ": data is not a JSON object");
    }
    rows.push_back(std::move(*parsed));
  }
  return rows;
}

Status App::saveCollections() {
  for (StoredCollection& stored : storedCollections(state)) {
    Status s = replaceTable(stored.table, stored.collection->items());
    if (!s.ok()) return s;
  }
  return replaceTable("run_steps", projectRunSteps());
}

Status App::replaceTable(std::string_view table, const std::vector<Object>& objects) {
  auto remove = db->prepare("DELETE FROM " + std::string(table) + " WHERE workspace = ?1");
  if (!remove.ok()) return remove.status();
  remove->bind(1, workspace);
  if (remove->step() != SQLITE_DONE) return fail(db->lastError());
  auto insert = prepareInsert(*db, table);
  if (!insert.ok()) return insert.status();
  for (const Object& object : objects) {
    Status s = runInsert(*db, *insert, workspace, normalizeObject(object, table));
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status App::insertRow(std::string_view table, const Object& normalized) {
  auto insert = prepareInsert(*db, table);
  if (!insert.ok()) return insert.status();
  return runInsert(*db, *insert, workspace, normalized);
}

Object App::normalizeObject(const Object& object, std::string_view table) const {
  Object n = object.is_object() ? object : emptyObject();
  std::string kind = singular(table);
  if (!isPresent(n, "id")) n["id"] = newID(kind);
  if (!isPresent(n, "workspace")) n["workspace"] = workspace;
  if (!isPresent(n, "kind")) n["kind"] = kind;
  if (!isPresent(n, "status")) n["status"] = "active";
  if (!isPresent(n, "scope")) n["scope"] = "workspace:" + workspace;
  if (!isPresent(n, "created_at")) n["created_at"] = now();
  if (!isPresent(n, "updated_at")) n["updated_at"] = now();
  return n;
}

std::vector<Object> App::projectRunSteps() const {
  std::vector<Object> rows;
  for (const Object& run : state.runs) {
    std::string runID = argString(run, "id");
    const Value* steps = lookup(run, "steps");
    if (steps == nullptr || !steps->is_array()) continue;
    int k = 0;
    for (const Value& step : *steps) {
      if (!step.is_object()) continue;
      ++k;
      Object row = step;
      if (!isPresent(row, "id")) row["id"] = runID + "_step_" + std::to_string(k);
      row["run_id"] = runID;
      row["kind"] = "run_step";
      row["status"] = "active";
      row["title"] = argString(step, "label", "step");
      const Value* payload = lookup(step, "payload");
      row["body"] = payload != nullptr && payload->is_object() ? jsonSummary(*payload) : "{}";
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace sorrel
