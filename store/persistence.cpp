// The item tables: schema, loading and saving of collections, and the
// completion of objects before they are written.
#include <algorithm>
#include <chrono>

#include "format/ids.h"
#include "format/json_text.h"
#include "store/app.h"

namespace sorrel {

namespace {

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

// Whether SQLite refused the row for what it holds, so that no later save
// can store it either: too large, or against a constraint of the table (an
// identifier another row holds, after rows were edited by hand). A trigger's
// refusal is not counted: it may be lifted.
bool refusesRow(sqlite3* db) {
  switch (sqlite3_extended_errcode(db)) {
    case SQLITE_TOOBIG:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_CHECK:
    case SQLITE_CONSTRAINT_NOTNULL:
      return true;
    default:
      return false;
  }
}

// Binds the eleven columns of a completed object and runs the insert.
// `refused` is set when SQLite refuses the row itself (see refusesRow), as
// opposed to a failure of the database that a later save may not meet.
Status runInsert(Database& db, Statement& insert, const std::string& workspace, const Object& n,
                 bool* refused) {
  const std::string columns[] = {argString(n, "id"),
                                 workspace,
                                 argString(n, "kind"),
                                 argString(n, "status"),
                                 firstPresent(n, {"title", "name", "id"}, ""),
                                 firstPresent(n, {"body", "summary"}, ""),
                                 argString(n, "scope"),
                                 argString(n, "risk", "low"),
                                 argString(n, "created_at"),
                                 argString(n, "updated_at"),
                                 jsonSummary(n)};
  Status s;
  for (int i = 0; s.ok() && i < 11; ++i) s = insert.bind(i + 1, columns[i]);
  bool bound = s.ok();
  if (bound && insert.step() != SQLITE_DONE) s = fail(db.lastError());
  if (!s.ok() && refused != nullptr) {
    *refused = !bound || refusesRow(db.handle());
  }
  insert.reset();
  return s;
}

}  // namespace

Status App::loadCollections(bool skipUnreadable) {
  for (StoredCollection& one : storedCollections(state)) {
    Status s = loadTable(one.table, *one.collection, skipUnreadable);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status App::loadTable(std::string_view table, Collection& into, bool skipUnreadable) {
  // Rows are read in the table's own order and put in the order of their
  // creation time, then identifier, here: sorting whole rows in SQLite would
  // hold a second copy of the table while it sorts.
  auto select = db->prepare("SELECT id, created_at, data FROM " + std::string(table) +
                            " NOT INDEXED WHERE workspace = ?1");
  if (!select.ok()) return select.status();
  Status bound = select->bind(1, workspace);
  if (!bound.ok()) return bound;
  into.clear();
  auto count = db->prepare("SELECT count(*) FROM " + std::string(table));
  if (count.ok() && count->step() == SQLITE_ROW) {
    into.reserve(static_cast<size_t>(count->columnInt64(0)));
  }
  struct Key {
    size_t created, createdLength, id, idLength;
  };
  std::string keyText;
  std::vector<Key> keys;
  for (;;) {
    int rc = select->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(db->lastError());
    std::string_view id = select->columnText(0), created = select->columnText(1);
    Status read = into.loadRow(select->columnText(2), id);
    if (!read.ok()) {
      if (skipUnreadable) continue;
      return fail("load " + std::string(table) + ": " + read.message());
    }
    keys.push_back({keyText.size(), created.size(), keyText.size() + created.size(), id.size()});
    keyText.append(created).append(id);
  }
  auto view = [&keyText](size_t at, size_t length) {
    return std::string_view(keyText).substr(at, length);
  };
  auto before = [&](uint32_t a, uint32_t b) {
    const Key &x = keys[a], &y = keys[b];
    int order = view(x.created, x.createdLength).compare(view(y.created, y.createdLength));
    if (order != 0) return order < 0;
    return view(x.id, x.idLength) < view(y.id, y.idLength);
  };
  std::vector<uint32_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::sort(order.begin(), order.end(), before);
  }
  into.finishLoad(order);
  return Status::OK();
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
      s = deleteAll(table);
      for (size_t i = 0; s.ok() && i < collection.size(); ++i) {
        s = writeObject(table, collection, i, Collection::Row{}, rows);
      }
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

  // The object SQLite refused to store (too large for it), if that ended the save.
  struct Refused {
    Collection* collection = nullptr;
    size_t position = 0;
  };
  const Refused& refused() const { return refused_; }

 private:
  // The error of a row SQLite refused, naming the object it was made from.
  Status refusal(const Collection& collection, const std::string& id, const Status& why) const {
    bool tooLarge = (sqlite3_errcode(app_.db->handle()) & 0xff) != SQLITE_CONSTRAINT;
    return fail(collection.kind() + (tooLarge ? " too large to store: " : " cannot be stored: ") +
                (id.empty() ? "(without id)" : id) + ": " + why.message());
  }

  Status deleteAll(std::string_view table) {
    auto remove = app_.db->prepare("DELETE FROM " + std::string(table) + " WHERE workspace = ?1");
    if (!remove.ok()) return remove.status();
    Status s = remove->bind(1, app_.workspace);
    if (s.ok() && remove->step() != SQLITE_DONE) s = fail(app_.db->lastError());
    return s;
  }

  Status deleteRow(std::string_view table, const std::string& id) {
    auto remove =
        app_.db->prepare("DELETE FROM " + std::string(table) + " WHERE workspace = ?1 AND id = ?2");
    if (!remove.ok()) return remove.status();
    Status s = remove->bind(1, app_.workspace);
    if (s.ok()) s = remove->bind(2, id);
    if (s.ok() && remove->step() != SQLITE_DONE) s = fail(app_.db->lastError());
    return s;
  }

  Status writeObject(std::string_view table, Collection& collection, size_t position,
                     Collection::Row previous,
                     std::vector<std::pair<size_t, Collection::Row>>& rows) {
    const Object& object = collection.at(position);
    // Values generated for this object before are reused, so a row keeps its
    // identifier and timestamps when the object lacks them; an object that
    // lacks an identifier keeps the one its row is stored under.
    Object n = object.is_object() ? object : emptyObject();
    if (!previous.id.empty() && !isPresent(n, "id") && !previous.generated.contains("id")) {
      previous.generated["id"] = previous.id;
    }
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
    bool refused = false;
    if (s.ok()) s = app_.writeRow(table, n, sameRow, &refused);
    if (!s.ok()) {
      if (!refused) return s;
      refused_ = {&collection, position};
      return refusal(collection, id, s);
    }
    Collection::Row row{id, std::move(generated), std::move(previous.stepIDs)};
    rows.emplace_back(position, std::move(row));
    return Status::OK();
  }

  // The step rows a run had when this process last read or wrote it.
  static std::vector<std::string> storedStepIDs(const Collection& runs, size_t position,
                                                const Collection::Row& row) {
    if (row.stepIDs) return *row.stepIDs;
    std::vector<std::string> ids;
    std::optional<std::string_view> stored = runs.storedText(position);
    if (!stored) return ids;
    auto run = parseJSON(*stored, kMaxStoredDepth);
    if (!run.ok()) return ids;
    for (const Object& step : projectSteps(*run)) ids.push_back(argString(step, "id"));
    return ids;
  }

  // Replaces the step rows of every run written in this save.
  Status writeRunSteps(Collection& runs, std::vector<std::pair<size_t, Collection::Row>>& rows) {
    Status s;
    if (runs.needsRewrite()) s = deleteAll("run_steps");
    for (auto& [position, row] : rows) {
      if (!runs.needsRewrite()) {
        for (const std::string& stepID : storedStepIDs(runs, position, row)) {
          s = deleteRow("run_steps", stepID);
          if (!s.ok()) return s;
        }
      }
      std::vector<std::string> written;
      for (const Object& step : projectSteps(runs.at(position))) {
        Object n = app_.normalizeObject(step, "run_steps");
        written.push_back(argString(n, "id"));
        bool refused = false;
        s = app_.writeRow("run_steps", n, false, &refused);
        if (!s.ok()) {
          if (!refused) return s;
          refused_ = {&runs, position};
          return refusal(runs, argString(runs.at(position), "id"), s);
        }
      }
      row.stepIDs = std::move(written);
    }
    return s;
  }

  App& app_;
  std::vector<std::pair<Collection*, std::vector<std::pair<size_t, Collection::Row>>>> written_;
  Refused refused_;
};

Status App::saveCollections(SaveWriter& writer) {
  for (StoredCollection& stored : storedCollections(state)) {
    Status s = writer.writeCollection(stored.table, *stored.collection);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status App::save() {
  Status s = saveOnce();
  // SQLite refused one object outright: that change can never be saved, so it
  // is given up (its caller is told) and the others are saved without it.
  // Each attempt gives up one change, so this ends.
  Status again = s;
  while (!again.ok() && lastSaveRefused_) again = saveOnce();
  return again.ok() ? s : again;
}

Status App::saveOnce() {
  lastSaveRefused_ = false;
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
  // A journal dropped by hand is made again before rows are written (its
  // triggers would refuse them otherwise).
  if (s.ok()) s = repairJournal();
  // Rows are written only inside the transaction that took in what others
  // stored: after SQLite rolled it back (a failed read), each write would
  // commit on its own, unlocked, and the save could not be undone.
  if (s.ok() && sqlite3_get_autocommit(db->handle()) != 0) {
    s = fail("the transaction was rolled back after a failed read or write; nothing was saved");
  }
  SaveWriter writer(*this);
  if (s.ok()) s = saveCollections(writer);
  if (s.ok()) s = writeMetadata();
  if (s.ok()) s = finishSave();
  inTransaction_ = false;
  if (!s.ok()) {
    // The whole save is undone; memory keeps the change for the next save.
    (void)run("ROLLBACK");
    if (const auto& refused = writer.refused(); refused.collection != nullptr) {
      lastSaveRefused_ = refused.collection->discardChange(refused.position);
    }
    return s;
  }
  writer.commit();
  return Status::OK();
}

Status App::finishSave() {
  std::optional<int64_t> end;
  if (journal_) {
    auto last = journalEnd();
    if (!last.ok()) return last.status();
    end = *last;
    Status s = pruneJournal(*end);
    if (!s.ok()) return s;
  }
  Status s = run("COMMIT");
  // Every entry up to the end is this process's own: the write lock was held
  // since the last take-in.
  if (s.ok() && end) journalSeen_ = *end;
  return s;
}

Status App::pruneJournal(int64_t end) {
  // Entries are kept long enough for a process idle for minutes to catch up
  // from them; beyond that it reads every table. Old entries are looked for
  // once a minute: a burst of young entries is not scanned at every save.
  auto now = std::chrono::steady_clock::now();
  bool due = now >= nextPrune_ || (prunedThrough_ != 0 && end - prunedThrough_ > kJournalHardLimit);
  if (!due) return Status::OK();
  nextPrune_ = now + std::chrono::minutes(1);
  auto prune = statement("#journal_prune",
                         "DELETE FROM journal WHERE seq <= ?1 - 10000 AND "
                         "(at < CAST(strftime('%s', 'now') AS INTEGER) - 900 OR "
                         "seq <= ?1 - " + std::to_string(kJournalHardLimit) + ")");
  if (!prune.ok()) return prune.status();
  Statement& remove = **prune;
  Status s = remove.bindInt64(1, end);
  if (s.ok() && remove.step() != SQLITE_DONE) s = fail(db->lastError());
  remove.reset();
  if (s.ok()) prunedThrough_ = end;
  return s;
}

Status App::writeMetadata() {
  auto it = statements_.find("#metadata");
  if (it == statements_.end()) {
    auto upsert = db->prepare(
        "INSERT INTO metadata (workspace, key, value, updated_at) VALUES (?1, 'state', ?2, ?3) "
        "ON CONFLICT(workspace, key) DO UPDATE SET value = excluded.value, "
        "updated_at = excluded.updated_at");
    if (!upsert.ok()) return upsert.status();
    it = statements_.emplace("#metadata", std::move(*upsert)).first;
  }
  Statement& upsert = it->second;
  Object meta = {{"updated_at", state.updatedAt}, {"version", kStateVersion}};
  Status s = upsert.bind(1, workspace);
  if (s.ok()) s = upsert.bind(2, toJSON(meta));
  if (s.ok()) s = upsert.bind(3, state.updatedAt);
  if (s.ok() && upsert.step() != SQLITE_DONE) s = fail(db->lastError());
  upsert.reset();
  return s;
}

Status App::insertRow(std::string_view table, const Object& normalized) {
  return writeRow(table, normalized, false);
}

Status App::writeRow(std::string_view table, const Object& normalized, bool replaceExisting,
                     bool* refused) {
  // Statements are prepared once per table and kind and kept for later saves.
  std::string key = std::string(table) + (replaceExisting ? "#upsert" : "#insert");
  auto it = statements_.find(key);
  if (it == statements_.end()) {
    auto prepared = prepareInsert(*db, table, replaceExisting);
    if (!prepared.ok()) return prepared.status();
    it = statements_.emplace(key, std::move(*prepared)).first;
  }
  return runInsert(*db, it->second, workspace, normalized, refused);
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
