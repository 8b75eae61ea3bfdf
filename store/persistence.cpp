// The item tables: schema, loading and saving of collections, and the
// completion of objects before they are written.
#include <algorithm>
#include <chrono>
#include <map>

#include "format/argument_reads.h"
#include "format/ids.h"
#include "format/json_text.h"
#include "format/version.h"
#include "store/engine.h"
#include "store/workspace.h"

namespace sorrel {

Status Workspace::loadCollections(bool skipUnreadable) {
  for (StoredCollection& one : storedCollections(state)) {
    Status s = loadTable(one.table, *one.collection, skipUnreadable);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status Workspace::loadTable(std::string_view table, Collection& into, bool skipUnreadable) {
  // Rows are read in the table's own order and put in the order of their
  // creation time, then identifier, here: sorting whole rows in the database
  // would hold a second copy of the table while it sorts. Rows are almost
  // always stored in that order already, which is checked as they stream, so
  // their keys are not kept; only when some are not is the table read a
  // second time (in the same snapshot) for the keys to sort by.
  into.clear();
  auto count = engine_->countRows(table);
  into.beginLoad(count.ok() ? *count : 0);
  // A load cut short by an exception (memory ran out) stops the thread that
  // prepares its rows before anything else reads the collection.
  struct EndUnlessEnded {
    Collection& into;
    bool ended = false;
    ~EndUnlessEnded() {
      if (!ended) into.clear();
    }
  } loading{into};
  std::string lastCreated, lastID;
  bool inOrder = true, first = true;
  Status s = engine_->readTable(
      table, workspace,
      [&](std::string_view id, std::string_view created, std::string_view data) -> Status {
        into.loadRow(data, id);
        // Rows that turn out unreadable are compared too: one out of order
        // only costs the sort below.
        if (inOrder && !first) {
          int order = created.compare(lastCreated);
          inOrder = order > 0 || (order == 0 && id >= lastID);
        }
        if (inOrder) {
          lastCreated.assign(created);
          lastID.assign(id);
        }
        first = false;
        return Status::OK();
      });
  // The rows left out as unreadable, by their place in the table's order.
  std::vector<size_t> skipped;
  std::vector<Collection::UnreadableRow> unreadableRows = into.endLoad();
  loading.ended = true;
  for (const Collection::UnreadableRow& unreadable : unreadableRows) {
    if (s.ok() && !skipUnreadable) {
      s = fail("load " + std::string(table) + ": " + unreadable.message);
    }
    skipped.push_back(unreadable.row);
  }
  if (!s.ok()) return s;
  std::vector<uint32_t> order(into.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  if (!inOrder) {
    struct Key {
      size_t created, createdLength, id, idLength;
    };
    std::string keyText;
    std::vector<Key> keys;
    keys.reserve(order.size());
    size_t row = 0, nextSkipped = 0;
    s = engine_->readTable(
        table, workspace,
        [&](std::string_view id, std::string_view created, std::string_view) -> Status {
          size_t at = row++;
          if (nextSkipped < skipped.size() && skipped[nextSkipped] == at) {
            ++nextSkipped;
            return Status::OK();
          }
          keys.push_back(
              {keyText.size(), created.size(), keyText.size() + created.size(), id.size()});
          keyText.append(created).append(id);
          return Status::OK();
        });
    if (!s.ok()) return s;
    if (keys.size() != order.size())
      return fail("load " + std::string(table) + ": rows changed while read");
    auto view = [&keyText](size_t at, size_t length) {
      return std::string_view(keyText).substr(at, length);
    };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const Key &x = keys[a], &y = keys[b];
      int order = view(x.created, x.createdLength).compare(view(y.created, y.createdLength));
      if (order != 0) return order < 0;
      return view(x.id, x.idLength) < view(y.id, y.idLength);
    });
  }
  into.finishLoad(order);
  return Status::OK();
}

namespace {

// The columns of a completed object's row.
ItemRow itemRow(const Object& n) {
  return {argString(n, "id"),
          argString(n, "kind"),
          argString(n, "status"),
          firstGiven(n, {"title", "name", "id"}),
          firstGiven(n, {"body", "summary"}),
          argString(n, "scope"),
          argString(n, "risk", "low"),
          argString(n, "created_at"),
          argString(n, "updated_at"),
          jsonSummary(n)};
}

}  // namespace

// Writes the rows of one save. Rows are written only for objects that changed
// since the last successful save; a collection replaced as a whole is rewritten.
// What the collections should remember about the written rows is gathered in
// `written` and handed to them only once the transaction has committed.
class Workspace::SaveWriter {
 public:
  explicit SaveWriter(Workspace& workspace, Engine& engine)
      : workspace_(workspace), engine_(engine) {}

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
    if (s.ok() && &collection == &workspace_.state.runs) s = writeRunSteps(collection, rows);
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

  // A row the database refused after its write had returned (the engine
  // held it back, see Engine::writeRow): the object it was made from is
  // given up as if the write itself had failed. `why` is the failure.
  Status lateRefusal(const RefusedWrite& late, const Status& why) {
    auto written = rowsWritten_.find({late.table, late.id});
    if (refused_.collection != nullptr || written == rowsWritten_.end()) return why;
    const RowOf& row = written->second;
    refused_ = {row.collection, row.position};
    return refusal(late.why, *row.collection, row.objectID, why);
  }

 private:
  // The error of a row the database refused, naming the object it was made from.
  static Status refusal(RowRefusal refused, const Collection& collection, const std::string& id,
                        const Status& why) {
    const char* what =
        refused == RowRefusal::kTooLarge ? " too large to store: " : " cannot be stored: ";
    return fail(collection.kind() + what + (id.empty() ? "(without id)" : id) + ": " +
                why.message());
  }

  Status deleteAll(std::string_view table) {
    return engine_.deleteAll(table, workspace_.workspace);
  }

  Status deleteRow(std::string_view table, const std::string& id) {
    return engine_.deleteRow(table, workspace_.workspace, id);
  }

  // Writes the row of the object at `position` (a step row, of its run).
  Status writeRow(std::string_view table, const Object& normalized, bool replaceExisting,
                  RowRefusal* refused, Collection& collection, size_t position,
                  const std::string& objectID) {
    ItemRow row = itemRow(normalized);
    // A later write with the same key is the one the database can refuse
    // for it (an earlier one took the key).
    rowsWritten_.insert_or_assign(std::make_pair(std::string(table), row.id),
                                  RowOf{&collection, position, objectID});
    return engine_.writeRow(table, workspace_.workspace, row, replaceExisting, refused);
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
    n = workspace_.normalizeObject(n, table);

    std::string id = argString(n, "id");
    Status s;
    if (!previous.id.empty() && previous.id != id) s = deleteRow(table, previous.id);
    bool sameRow = previous.id == id;
    RowRefusal refused = RowRefusal::kNone;
    if (s.ok()) s = writeRow(table, n, sameRow, &refused, collection, position, id);
    if (!s.ok()) {
      if (refused == RowRefusal::kNone) return s;
      refused_ = {&collection, position};
      return refusal(refused, collection, id, s);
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
        Object n = workspace_.normalizeObject(step, "run_steps");
        written.push_back(argString(n, "id"));
        RowRefusal refused = RowRefusal::kNone;
        s = writeRow("run_steps", n, false, &refused, runs, position,
                     argString(runs.at(position), "id"));
        if (!s.ok()) {
          if (refused == RowRefusal::kNone) return s;
          refused_ = {&runs, position};
          return refusal(refused, runs, argString(runs.at(position), "id"), s);
        }
      }
      row.stepIDs = std::move(written);
    }
    return s;
  }

  Workspace& workspace_;
  Engine& engine_;
  std::vector<std::pair<Collection*, std::vector<std::pair<size_t, Collection::Row>>>> written_;
  Refused refused_;
  // The object each row of this save was written for, by table and row id.
  struct RowOf {
    Collection* collection;
    size_t position;
    std::string objectID;
  };
  std::map<std::pair<std::string, std::string>, RowOf> rowsWritten_;
};

Status Workspace::save() {
  // Saving reads every object it writes; no tool argument is read here.
  NotArgumentReads storeReads;
  // The database refused one object outright: that change can never be
  // saved, so it is given up and the others are saved without it. Each
  // attempt gives up one change, so this ends. The call is told of the
  // first refused change it made itself; one held since an earlier call's
  // failed save was that call's, and its caller was told then.
  Status refusedHere = Status::OK();
  for (;;) {
    Status s = saveOnce();
    if (s.ok()) return refusedHere;
    if (!lastSaveRefused_) return s;
    if (!lastRefusedHeld_ && refusedHere.ok()) refusedHere = s;
  }
}

bool Workspace::heldSinceEarlierCall(const Collection& collection, size_t position) const {
  if (collection.needsRewrite()) return false;
  std::string_view text = collection.text(position);
  for (const auto& [held, heldText] : heldAtCallStart_) {
    if (held == &collection && heldText == text) return true;
  }
  return false;
}

Status Workspace::saveOnce() {
  lastSaveRefused_ = false;
  lastRefusedHeld_ = false;
  state.updatedAt = now();
  if (!engine_) return fail("database is not open");
  Status s;
  if (!engine_->inTransaction()) {
    hintJournal();
    s = engine_->beginWrite();
    if (!s.ok()) return s;
  }
  // Under the write lock: take in what other processes committed first, so
  // this save adds to their rows instead of writing over a stale copy.
  s = refresh();
  const int64_t schemaBefore = seenSchema_;
  // A journal dropped by hand is made again before rows are written (its
  // triggers would refuse them otherwise).
  if (s.ok()) s = repairJournal();
  // Rows are written only inside the transaction that took in what others
  // stored: after the database rolled it back (a failed read), each write
  // would commit on its own, unlocked, and the save could not be undone.
  if (s.ok() && !engine_->inTransaction()) {
    s = fail("the transaction was rolled back after a failed read or write; nothing was saved");
  }
  if (s.ok()) s = writeSnapshots();
  SaveWriter writer(*this, *engine_);
  for (StoredCollection& stored : storedCollections(state)) {
    if (s.ok()) s = writer.writeCollection(stored.table, *stored.collection);
  }
  if (s.ok()) {
    Object meta = {{"updated_at", state.updatedAt}, {"version", kStateVersion}};
    s = engine_->writeMetadata(workspace, toJSON(meta), state.updatedAt);
  }
  if (s.ok()) s = finishSave();
  if (!s.ok()) {
    if (auto late = engine_->refusedWrite()) s = writer.lateRefusal(*late, s);
    // The whole save is undone; memory keeps the change for the next save.
    (void)engine_->rollback();
    // So is a repair of the journal made in it, which moved the schema this
    // process noted: another process's repair may bring the schema back to
    // that very stamp after writes that left no entry, so the next look
    // reads every table.
    if (seenSchema_ != schemaBefore) seenSchema_ = -1;
    if (const auto& refused = writer.refused(); refused.collection != nullptr) {
      lastRefusedHeld_ = heldSinceEarlierCall(*refused.collection, refused.position);
      lastSaveRefused_ = refused.collection->discardChange(refused.position);
    }
    return s;
  }
  writer.commit();
  snapshots_.clear();
  return Status::OK();
}

Status Workspace::writeSnapshots() {
  for (const Object& snapshot : snapshots_) {
    Status s =
        engine_->writeRow("capability_versions", workspace, itemRow(snapshot), false, nullptr);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status Workspace::finishSave() {
  std::optional<int64_t> end;
  Status s = engine_->commitSave(&end);
  // Every entry up to the end is this process's own: the write lock was held
  // since the last take-in.
  if (s.ok() && end) journalSeen_ = *end;
  return s;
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

}  // namespace sorrel
