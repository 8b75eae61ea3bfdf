// Several processes may serve one workspace (one per agent session, plus the
// HTTP gateway). Each keeps the workspace in memory; before it reads, it takes
// in what the others committed, and it writes only under the write lock.
//
// What changed is read from the journal, a table that triggers fill in the
// same transaction as the rows they name, so a process takes in the rows of
// another's commit, not the whole workspace. When the journal cannot tell (a
// gap after pruning, a writer that kept none), every table is read anew.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "format/json_text.h"
#include "store/engine.h"
#include "store/workspace.h"

namespace sorrel {

namespace {

// Past this many named rows, reading every table is the cheaper way.
constexpr size_t kMinRowsForReload = 2000;

constexpr char kTransactionLost[] =
    "the transaction was rolled back after a failed read or write; nothing was saved";

}  // namespace

Status Workspace::refresh() {
  if (!reloadPending_) {
    auto version = engine_->commitStamp();
    if (!version.ok()) return version.status();
    if (*version == seenVersion_) return Status::OK();
  }
  bool ownTransaction = !engine_->inTransaction();
  if (ownTransaction) {
    hintJournal();
    Status s = engine_->beginRead();
    if (!s.ok()) return s;
  }
  othersCommitted_ = true;
  // Read inside the transaction, the stamp is that of what is read below.
  auto version = engine_->commitStamp();
  Status s = version.ok() ? takeInChanges(!loaded_) : version.status();
  // The database may roll a transaction back by itself after some errors (a
  // failed read or write, a full disk). Whatever ran after that would run
  // outside it: reads no longer one snapshot, writes no longer under the lock
  // nor atomic.
  if (s.ok() && !engine_->inTransaction()) s = fail(kTransactionLost);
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

std::vector<std::string_view> Workspace::heldTables() {
  std::vector<std::string_view> tables;
  for (StoredCollection& one : storedCollections(state)) tables.push_back(one.table);
  return tables;
}

void Workspace::hintJournal() {
  // Where the journal will be read from if another process committed: the
  // engine may read it with the transaction's first statements. Given only
  // where the last look met others' commits (see othersCommitted_).
  if (engine_->keepsJournal() && !reloadPending_ && journalSeen_ >= 0 && othersCommitted_) {
    engine_->readAheadJournal(journalSeen_, heldTables());
  }
  // What the look that follows finds decides the next hint.
  othersCommitted_ = false;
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
    // The journal could not be read; when that ended the transaction, the
    // tables cannot be read as one either.
    if (!s.ok() && !engine_->inTransaction()) return s;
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
  std::map<std::pair<std::string, std::string>, uint32_t> seen;  // index into named
  // The entries of this workspace as indexes into named, kNoRow where
  // another workspace's entry came between.
  constexpr uint32_t kNoRow = UINT32_MAX;
  std::vector<uint32_t> entries;
  size_t objects = 0;
  for (StoredCollection& one : storedCollections(state)) objects += one.collection->size();
  int64_t last = journalSeen_;
  bool dense = engine_->journalDense();
  std::vector<std::string_view> tables = heldTables();
  // The rows read with the journal, for readStoredRow; they are of the same
  // snapshot as the entries.
  readAhead_.clear();
  struct ForgetReadAhead {
    std::map<std::pair<std::string, std::string>, std::optional<std::string>>& rows;
    ~ForgetReadAhead() { rows.clear(); }
  } forget{readAhead_};
  bool cut = false, kept = true;
  Status s = engine_->readJournal(journalSeen_, workspace, tables, &kept, [&](const JournalEntry& entry) {
    if (dense ? entry.seq != last + 1 : entry.seq <= last) {
      cut = true;
      return false;
    }
    last = entry.seq;
    if (!entry.thisWorkspace) {
      entries.push_back(kNoRow);
      return true;
    }
    std::pair<std::string, std::string> row{entry.table, entry.rowID};
    if (entry.rowRead) readAhead_[row] = entry.data;
    auto [at, added] = seen.emplace(row, static_cast<uint32_t>(named.size()));
    if (added) named.push_back(std::move(row));
    entries.push_back(at->second);
    if (named.size() > std::max(kMinRowsForReload, objects / 4)) {
      cut = true;
      return false;
    }
    return true;
  });
  if (!s.ok()) return s;
  if (!kept || cut || last == journalSeen_) return Status::OK();

  // A rename is written as the old row's last entry followed at once by the
  // new row's first (the old row deleted and the new one inserted, or the
  // identifier updated), both of one table. Pairs that are not one row's
  // last and the next row's first are a row changed again later, or a row
  // written before another was: not a rename.
  std::vector<size_t> firstEntry(named.size(), SIZE_MAX), lastEntry(named.size(), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] == kNoRow) continue;
    firstEntry[entries[i]] = std::min(firstEntry[entries[i]], i);
    lastEntry[entries[i]] = i;
  }
  // Each row's last entry is followed by one entry at most.
  std::map<std::pair<std::string, std::string>, std::string> followedBy;
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    uint32_t from = entries[i], to = entries[i + 1];
    if (from == kNoRow || to == kNoRow || from == to) continue;
    if (named[from].first != named[to].first) continue;
    if (lastEntry[from] != i || firstEntry[to] != i + 1) continue;
    followedBy.emplace(named[from], named[to].second);
  }

  std::set<std::pair<std::string, std::string>> renamedTo;
  for (const auto& key : named) {
    const auto& [table, rowID] = key;
    if (renamedTo.count(key)) continue;
    Collection* collection = nullptr;
    for (StoredCollection& one : storedCollections(state)) {
      if (table == one.table) collection = one.collection;
    }
    // Metadata, version snapshots and step rows: nothing of them is held.
    if (collection == nullptr) continue;
    bool taken = false;
    // An object renamed twice since this process looked (a to b, then b to
    // c) is stored under the last name of the chain: the nearest stored one.
    std::vector<std::string> chain = {rowID};
    for (int link = 0; link < 16; ++link) {
      auto next = followedBy.find({table, chain.back()});
      if (next == followedBy.end()) break;
      // A name that an object here is stored under is that object's own
      // change, not a later name of this one.
      if (collection->findRow(next->second)) break;
      chain.push_back(next->second);
      s = takeInRename(table, *collection, rowID, chain.back(), &taken);
      if (!s.ok()) return s;
      if (taken) break;
      // Only a name whose row is gone again may lead further.
      std::optional<Result<StoredText>> row;
      s = readStoredRow(table, chain.back(), &row);
      if (!s.ok()) return s;
      if (row) break;
    }
    if (taken) {
      // The names between are gone; the last one is taken in.
      for (size_t link = 1; link < chain.size(); ++link) renamedTo.emplace(table, chain[link]);
      continue;
    }
    s = takeInRow(table, *collection, rowID, &taken);
    if (!s.ok() || !taken) return s;
  }
  journalSeen_ = last;
  *complete = true;
  return Status::OK();
}

Status Workspace::readStoredRow(std::string_view table, const std::string& rowID,
                                std::optional<Result<StoredText>>* row) {
  row->reset();
  if (auto ahead = readAhead_.find({std::string(table), rowID}); ahead != readAhead_.end()) {
    if (ahead->second) *row = prepareStored(*ahead->second, rowID);
    return Status::OK();
  }
  auto data = engine_->readRow(table, workspace, rowID);
  if (!data.ok()) return data.status();
  if (*data) *row = prepareStored(**data, rowID);
  return Status::OK();
}

Status Workspace::takeInRename(std::string_view table, Collection& collection, const std::string& from,
                         const std::string& to, bool* taken) {
  *taken = false;
  // One object's rename: its old row is gone, the new one is stored, and no
  // object here holds the new row yet. Then the stored row takes the old
  // one's position, costing only this object; anything else is taken in row
  // by row.
  std::optional<size_t> position = collection.findRow(from);
  if (!position || collection.findRow(to)) return Status::OK();
  std::optional<Result<StoredText>> oldRow, newRow;
  Status s = readStoredRow(table, from, &oldRow);
  if (s.ok()) s = readStoredRow(table, to, &newRow);
  if (!s.ok() || oldRow || !newRow || !newRow->ok()) return s;
  // An unsaved object of this process under the new identifier gives way
  // to the stored row, as in takeInRow.
  if (auto pending = collection.findID(to); pending && collection.isChanged(*pending)) {
    collection.discardChange(*pending);
    position = collection.findRow(from);
    if (!position || collection.findRow(to)) return Status::OK();
  }
  collection.takeStored(position, std::move(**newRow));
  *taken = true;
  return Status::OK();
}

Status Workspace::takeInRow(std::string_view table, Collection& collection, const std::string& rowID,
                      bool* complete) {
  *complete = false;
  std::optional<Result<StoredText>> row;
  Status s = readStoredRow(table, rowID, &row);
  if (!s.ok()) return s;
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
  if (row && position && collection.isChanged(*position)) {
    // A change of this object that this process has not saved stays on top
    // while the row is as this process last read it (another process wrote
    // it again unchanged, rewriting its whole table say).
    std::optional<std::string_view> lastRead = collection.storedText(*position);
    const StoredText& stored = **row;
    std::string tableName(table);
    if (lastRead && asLastRead(std::string_view(stored.text, stored.length),
                               Pending{&collection, tableName.c_str(), Object(),
                                       collection.row(*position), std::string(*lastRead)})) {
      *complete = true;
      return Status::OK();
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

bool Workspace::asLastRead(std::string_view stored, const Pending& change) const {
  if (stored == *change.storedText) return true;
  // The row this process wrote holds what saving filled in (workspace,
  // scope, generated values), which its own copy of the object lacks: the
  // row is compared with what was written.
  auto object = parseJSON(*change.storedText, kMaxStoredDepth);
  if (!object.ok() || !object->is_object()) return false;
  Object& written = *object;
  if (!isPresent(written, "id")) written["id"] = change.row.id;
  for (auto it = change.row.generated.begin(); it != change.row.generated.end(); ++it) {
    if (!isPresent(written, it.key())) written[it.key()] = it.value();
  }
  return stored == toJSON(normalizeObject(written, change.table));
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
        aside_.push_back(Pending{&c, one.table, c.at(position), c.row(position),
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
      if (!position || !change.storedText || !asLastRead(c.text(*position), change)) continue;
    }
    // A new object, or a rename, onto an identifier another process has
    // stored meanwhile: the stored row wins. An object whose text names
    // another identifier than the one it is stored under (written so by hand)
    // and keeps it is not renamed.
    std::string id = argString(change.object, "id");
    bool renames = !position || c.keyText(*position, TopLevelKey::kID) != id;
    if (!id.empty() && renames && id != change.row.id && c.findRow(id)) continue;
    c.restorePending(position, std::move(change.object), change.row,
                     std::move(change.storedText));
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
  // Rows written while the journal was missing may not have moved the commit
  // stamp (where the stamp is read from the journal), so this process may
  // not have seen them: every table is read again, under the lock, before
  // this save writes. It also reads the new journal's end. The repair itself
  // is this process's own change of the schema and hides no write.
  auto schema = engine_->schemaStamp();
  if (!schema.ok()) return schema.status();
  s = reloadAll(false);
  if (!s.ok()) return s;
  seenSchema_ = *schema;
  return Status::OK();
}

}  // namespace sorrel
