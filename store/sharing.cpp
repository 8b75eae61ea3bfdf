// Several processes may serve one workspace (one per agent session, plus the
// HTTP gateway). Each keeps the workspace in memory; before it reads, it takes
// in what the others committed, and it writes only under the write lock.
//
// What changed is read from the journal, a table that triggers fill in the
// same transaction as the rows they name, so a process takes in the rows of
// another's commit, not the whole workspace. When the journal cannot tell (a
// gap after pruning, a writer that kept none), every table is read anew.
#include <map>

#include "store/engine.h"
#include "store/workspace.h"

namespace sorrel {

namespace {

// Past this many named rows, reading every table is the cheaper way.
constexpr size_t kMinRowsForReload = 2000;

}  // namespace

Status Workspace::refresh() {
  if (!reloadPending_) {
    auto version = engine_->commitStamp();
    if (!version.ok()) return version.status();
    if (*version == seenVersion_) return Status::OK();
  }
  bool ownTransaction = !engine_->inTransaction();
  if (ownTransaction) {
    Status s = engine_->beginRead();
    if (!s.ok()) return s;
  }
  // Read inside the transaction, the stamp is that of what is read below.
  auto version = engine_->commitStamp();
  Status s = version.ok() ? takeInChanges(!loaded_) : version.status();
  if (ownTransaction) {
    if (s.ok()) {
      s = engine_->commit();
    } else {
      (void)engine_->rollback();
    }
  }
  if (!s.ok()) return s;
  seenVersion_ = *version;
  return Status::OK();
}

Status Workspace::takeInChanges(bool strict) {
  // Writes that leave no journal entry come after a change of the schema
  // (the triggers dropped, the journal made anew), and entries written since
  // do not name them: after such a change every table is read.
  auto schema = engine_->schemaStamp();
  if (!schema.ok()) return schema.status();
  if (engine_->keepsJournal() && !reloadPending_ && journalSeen_ >= 0 && *schema == seenSchema_) {
    bool complete = false;
    Status s = takeInJournal(&complete);
    if (s.ok() && complete) return Status::OK();
  }
  Status s = reloadAll(strict);
  if (s.ok()) seenSchema_ = *schema;
  return s;
}

Status Workspace::takeInJournal(bool* complete) {
  *complete = false;
  // Where entries are numbered without holes (a rolled-back commit takes its
  // numbers back), the entries after the last one taken in must start right
  // after it; a later first entry means the ones between were pruned before
  // this process read them. Where numbers have holes, the engine tells
  // whether entries past the last one taken in were pruned. None at all: the
  // commit came from a writer that keeps no journal. Either way the journal
  // cannot tell what changed.
  // Each named row once, in the order of its first entry: rows another
  // process appended are appended here in the order it wrote them.
  std::vector<std::pair<std::string, std::string>> named;
  std::map<std::pair<std::string, std::string>, bool> seen;
  size_t objects = 0;
  for (StoredCollection& one : storedCollections(state)) objects += one.collection->size();
  int64_t last = journalSeen_;
  bool dense = engine_->journalDense();
  if (!dense) {
    auto kept = engine_->journalKeptAfter(journalSeen_, workspace);
    if (!kept.ok()) return kept.status();
    if (!*kept) return Status::OK();
  }
  bool cut = false;
  Status s = engine_->readJournal(journalSeen_, workspace, [&](const JournalEntry& entry) {
    if (dense ? entry.seq != last + 1 : entry.seq <= last) {
      cut = true;
      return false;
    }
    last = entry.seq;
    if (!entry.thisWorkspace) return true;
    std::pair<std::string, std::string> row{entry.table, entry.rowID};
    if (seen.emplace(row, true).second) named.push_back(std::move(row));
    if (named.size() > std::max(kMinRowsForReload, objects / 4)) {
      cut = true;
      return false;
    }
    return true;
  });
  if (!s.ok()) return s;
  if (cut || last == journalSeen_) return Status::OK();

  for (const auto& [table, rowID] : named) {
    Collection* collection = nullptr;
    for (StoredCollection& one : storedCollections(state)) {
      if (table == one.table) collection = one.collection;
    }
    // Metadata, version snapshots and step rows: nothing of them is held.
    if (collection == nullptr) continue;
    bool taken = false;
    s = takeInRow(table, *collection, rowID, &taken);
    if (!s.ok() || !taken) return s;
  }
  journalSeen_ = last;
  *complete = true;
  return Status::OK();
}

Status Workspace::takeInRow(std::string_view table, Collection& collection,
                            const std::string& rowID, bool* complete) {
  *complete = false;
  auto data = engine_->readRow(table, workspace, rowID);
  if (!data.ok()) return data.status();
  std::optional<Result<StoredText>> row;
  if (*data) row = prepareStored(**data, rowID);
  // An unreadable row: reading every table leaves it out and serves on.
  if (row && !row->ok()) return Status::OK();

  std::optional<size_t> position = collection.findRow(rowID);
  if (!position) {
    std::optional<size_t> pending = collection.findID(rowID);
    if (pending && collection.isChanged(*pending)) {
      if (collection.row(*pending).id.empty()) {
        // An object this process added and has not saved yet, under the
        // same identifier: the stored row wins.
        position = pending;
      } else if (row) {
        // An object this process renamed to this identifier and has not
        // saved yet: the rename is dropped (it could never be saved beside
        // the stored row) and the object returns to its own row.
        collection.discardChange(*pending);
      }
    }
  }
  if (row) {
    // A change of this object that this process has not saved is dropped: the
    // row changed since this process read it, and its caller was told.
    collection.takeStored(position, std::move(**row));
  } else if (position) {
    collection.remove(*position);
  }
  *complete = true;
  return Status::OK();
}

Status Workspace::reloadAll(bool strict) {
  // Changes not yet saved are held aside; the collections are emptied before
  // they are read, so the workspace is never held twice.
  if (!reloadPending_) {
    aside_.clear();
    asideWhole_.clear();
    for (StoredCollection& one : storedCollections(state)) {
      Collection& c = *one.collection;
      if (c.needsRewrite()) {
        asideWhole_.emplace_back(&c, c.toList());
        continue;
      }
      for (size_t position : c.changed()) {
        std::optional<std::string_view> stored = c.storedText(position);
        aside_.push_back(Pending{&c, c.at(position), c.row(position),
                                 stored ? std::optional<std::string>(*stored) : std::nullopt});
      }
    }
    reloadPending_ = true;
  }
  Status s = loadCollections(!strict);
  if (s.ok()) {
    // A journal dropped by hand is made again by the next save, here or in
    // another process; from then on it is read again.
    auto end = engine_->journalEnd();
    if (end.ok()) journalSeen_ = *end;
  }
  if (!s.ok()) return s;
  loaded_ = true;
  for (auto& [collection, objects] : asideWhole_) (void)collection->assign(std::move(objects));
  for (Pending& change : aside_) {
    Collection& c = *change.collection;
    std::optional<size_t> position;
    if (!change.row.id.empty()) {
      // Laid back only over the row as this process last read it.
      position = c.findRow(change.row.id);
      if (!position || !change.storedText || c.text(*position) != *change.storedText) continue;
    }
    // A new object, or a rename, onto an identifier another process has
    // stored meanwhile: the stored row wins.
    std::string id = argString(change.object, "id");
    if (!id.empty() && id != change.row.id && c.findRow(id)) continue;
    c.restorePending(position, std::move(change.object), change.row, std::move(change.storedText));
  }
  aside_.clear();
  asideWhole_.clear();
  reloadPending_ = false;
  return Status::OK();
}

Status Workspace::repairJournal() {
  bool changed = false, made = false;
  Status s = engine_->repairJournal(&changed, &made);
  if (!s.ok() || !changed) return s;
  // This change of the schema is this process's own, made under the lock
  // after taking in everything: it hides no write.
  if (auto schema = engine_->schemaStamp(); schema.ok()) seenSchema_ = *schema;
  if (made) {
    // Nothing of the new journal was read yet, and this process holds the lock.
    auto end = engine_->journalEnd();
    if (!end.ok()) return end.status();
    journalSeen_ = *end;
  }
  return Status::OK();
}

}  // namespace sorrel
