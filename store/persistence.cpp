// The item tables: schema, loading and saving of collections, and the
// completion of objects before they are written.
#include "format/ids.h"
#include "format/json_text.h"
#include "store/app.h"

namespace sorrel {

namespace {

std::string itemTableSQL(std::string_view table) {
  return "CREATE TABLE IF NOT EXISTS " + std::string(table) +
         " (id TEXT NOT NULL, workspace TEXT NOT NULL, kind TEXT NOT NULL, status TEXT NOT NULL, "
         "title TEXT NOT NULL, body TEXT NOT NULL, scope TEXT NOT NULL, risk TEXT NOT NULL, "
         "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, data TEXT NOT NULL, "
         "PRIMARY KEY (workspace, id))";
}

const char* const kCoreTables[] = {"records",   "artifacts", "capabilities", "capability_versions",
                                   "actions",   "triggers",  "runs",         "run_steps",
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

Result<Statement> prepareInsert(Database& db, std::string_view table, bool upsert = false) {
  std::string sql = "INSERT INTO " + std::string(table) +
                    " (id, workspace, kind, status, title, body, scope, risk, created_at, "
                    "updated_at, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
  if (upsert) {
    sql +=
        " ON CONFLICT(workspace, id) DO UPDATE SET kind = excluded.kind, "
        "status = excluded.status, title = excluded.title, body = excluded.body, "
        "scope = excluded.scope, risk = excluded.risk, created_at = excluded.created_at, "
        "updated_at = excluded.updated_at, data = excluded.data";
  }
  return db.prepare(sql);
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
  // Loading sorts every table by creation time; keep that sort off the disk.
  if (s.ok()) s = db->exec("PRAGMA temp_store=MEMORY");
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
  // Every table is read before any collection changes, so a failed load
  // leaves memory as it was.
  std::vector<StoredCollection> stored = storedCollections(state);
  std::vector<std::vector<Object>> tables;
  for (StoredCollection& one : stored) {
    auto rows = loadTable(one.table);
    if (!rows.ok()) return rows.status();
    tables.push_back(std::move(*rows));
  }
  for (size_t i = 0; i < stored.size(); ++i) stored[i].collection->loadStored(std::move(tables[i]));
  // Remember which step rows each stored run has, so a changed run can replace them.
  std::vector<std::pair<size_t, Collection::Row>> runRows;
  for (size_t i = 0; i < state.runs.size(); ++i) {
    Collection::Row row = state.runs.row(i);
    for (const Object& step : projectSteps(state.runs.at(i))) {
      row.stepIDs.push_back(argString(step, "id"));
    }
    runRows.emplace_back(i, std::move(row));
  }
  state.runs.markSaved(std::move(runRows));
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

// Writes the rows of one save. Rows are written only for objects that changed
// since the last successful save; a collection replaced as a whole is rewritten.
// What the collections should remember about the written rows is gathered in
// `written` and handed to them only once the transaction has committed.
class App::SaveWriter {
 public:
  explicit SaveWriter(App& app) : app_(app) {}

  Status writeCollection(std::string_view table, Collection& collection) {
    if (!collection.needsRewrite() && collection.changed().empty()) return Status::OK();
    auto& rows =
        written_.emplace_back(&collection, std::vector<std::pair<size_t, Collection::Row>>{})
            .second;
    Status s;
    if (collection.needsRewrite()) {
      s = replaceTable(table, collection, rows);
    } else {
      for (size_t i : collection.changed()) {
        s = writeObject(table, collection, i, collection.row(i), rows);
        if (!s.ok()) break;
      }
    }
    if (s.ok() && &collection == &app_.state.runs) s = writeRunSteps(collection, rows);
    return s;
  }

  // Hands the written rows to their collections; called after the commit.
  void commit() {
    for (auto& [collection, rows] : written_) collection->markSaved(std::move(rows));
  }

 private:
  // Rewrites the workspace's rows of the table from the whole collection.
  Status replaceTable(std::string_view table, const Collection& collection,
                      std::vector<std::pair<size_t, Collection::Row>>& rows) {
    Status s = deleteAll(table);
    for (size_t i = 0; s.ok() && i < collection.size(); ++i) {
      s = writeObject(table, collection, i, Collection::Row{}, rows);
    }
    return s;
  }

  Status deleteAll(std::string_view table) {
    auto remove = app_.db->prepare("DELETE FROM " + std::string(table) + " WHERE workspace = ?1");
    if (!remove.ok()) return remove.status();
    remove->bind(1, app_.workspace);
    if (remove->step() != SQLITE_DONE) return fail(app_.db->lastError());
    return Status::OK();
  }

  Status deleteRow(std::string_view table, const std::string& id) {
    auto remove =
        app_.db->prepare("DELETE FROM " + std::string(table) + " WHERE workspace = ?1 AND id = ?2");
    if (!remove.ok()) return remove.status();
    remove->bind(1, app_.workspace);
    remove->bind(2, id);
    if (remove->step() != SQLITE_DONE) return fail(app_.db->lastError());
    return Status::OK();
  }

  Status writeObject(std::string_view table, const Collection& collection, size_t position,
                     Collection::Row previous,
                     std::vector<std::pair<size_t, Collection::Row>>& rows) {
    const Object& object = collection.at(position);
    // Values generated for this object before are reused, so a row keeps its
    // identifier and timestamps when the object lacks them.
    Object n = object.is_object() ? object : emptyObject();
    for (auto it = previous.generated.begin(); it != previous.generated.end(); ++it) {
      if (!isPresent(n, it.key())) n[it.key()] = it.value();
    }
    Object generated = emptyObject();
    for (const char* key : {"id", "created_at", "updated_at"}) {
      if (!isPresent(n, key)) {
        n[key] = key == std::string_view("id") ? newID(singular(table)) : now();
        generated[key] = n[key];
      }
    }
    for (auto it = previous.generated.begin(); it != previous.generated.end(); ++it) {
      if (!isPresent(object, it.key())) generated[it.key()] = it.value();
    }
    n = app_.normalizeObject(n, table);

    std::string id = argString(n, "id");
    Status s;
    if (!previous.id.empty() && previous.id != id) s = deleteRow(table, previous.id);
    bool sameRow = previous.id == id;
    if (s.ok()) s = app_.writeRow(table, n, sameRow);
    if (!s.ok()) return s;
    Collection::Row row{id, std::move(generated), std::move(previous.stepIDs)};
    rows.emplace_back(position, std::move(row));
    return Status::OK();
  }

  // Replaces the step rows of every run written in this save.
  Status writeRunSteps(const Collection& runs,
                       std::vector<std::pair<size_t, Collection::Row>>& rows) {
    Status s;
    if (runs.needsRewrite()) s = deleteAll("run_steps");
    for (auto& [position, row] : rows) {
      if (!runs.needsRewrite()) {
        for (const std::string& stepID : row.stepIDs) {
          s = deleteRow("run_steps", stepID);
          if (!s.ok()) return s;
        }
      }
      row.stepIDs.clear();
      for (const Object& step : projectSteps(runs.at(position))) {
        Object n = app_.normalizeObject(step, "run_steps");
        row.stepIDs.push_back(argString(n, "id"));
        s = app_.writeRow("run_steps", n, false);
        if (!s.ok()) return s;
      }
    }
    return s;
  }

  App& app_;
  std::vector<std::pair<Collection*, std::vector<std::pair<size_t, Collection::Row>>>> written_;
};

Status App::saveCollections(SaveWriter& writer) {
  for (StoredCollection& stored : storedCollections(state)) {
    Status s = writer.writeCollection(stored.table, *stored.collection);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status App::save() {
  state.updatedAt = now();
  if (!db) return fail("database is not open");
  Status s;
  if (!inTransaction_) {
    s = beginWrite();
    if (!s.ok()) return s;
  }
  // Under the write lock: take in what other processes committed first, so
  // this save adds to their rows instead of writing over a stale copy.
  s = refresh();
  SaveWriter writer(*this);
  if (s.ok()) s = saveCollections(writer);
  if (s.ok()) {
    auto upsert = db->prepare(
        "INSERT INTO metadata (workspace, key, value, updated_at) VALUES (?1, 'state', ?2, ?3) "
        "ON CONFLICT(workspace, key) DO UPDATE SET value = excluded.value, "
        "updated_at = excluded.updated_at");
    if (!upsert.ok()) {
      s = upsert.status();
    } else {
      Object meta = {{"updated_at", state.updatedAt}, {"version", kStateVersion}};
      upsert->bind(1, workspace);
      upsert->bind(2, toJSON(meta));
      upsert->bind(3, state.updatedAt);
      if (upsert->step() != SQLITE_DONE) s = fail(db->lastError());
    }
  }
  if (s.ok()) s = db->exec("COMMIT");
  inTransaction_ = false;
  if (!s.ok()) {
    // The whole save is undone; memory keeps the change for the next save.
    (void)db->exec("ROLLBACK");
    return s;
  }
  writer.commit();
  return Status::OK();
}

Status App::insertRow(std::string_view table, const Object& normalized) {
  return writeRow(table, normalized, false);
}

Status App::writeRow(std::string_view table, const Object& normalized, bool replaceExisting) {
  // Statements are prepared once per table and kind and kept for later saves.
  std::string key = std::string(table) + (replaceExisting ? "#upsert" : "#insert");
  auto it = statements_.find(key);
  if (it == statements_.end()) {
    auto prepared = prepareInsert(*db, table, replaceExisting);
    if (!prepared.ok()) return prepared.status();
    it = statements_.emplace(key, std::move(*prepared)).first;
  }
  return runInsert(*db, it->second, workspace, normalized);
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

std::vector<Object> projectSteps(const Object& run) {
  std::vector<Object> rows;
  std::string runID = argString(run, "id");
  const Value* steps = lookup(run, "steps");
  if (steps == nullptr || !steps->is_array()) return rows;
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
  return rows;
}

std::vector<Object> App::projectRunSteps() const {
  std::vector<Object> rows;
  for (const Object& run : state.runs) {
    std::vector<Object> steps = projectSteps(run);
    rows.insert(rows.end(), std::make_move_iterator(steps.begin()),
                std::make_move_iterator(steps.end()));
  }
  return rows;
}

}  // namespace sorrel
