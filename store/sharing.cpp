// Several processes may serve one workspace (one per agent session, plus the
// HTTP gateway). Each keeps the workspace in memory; before it reads, it takes
// in what the others committed, and it writes only under the write lock.
#include "store/app.h"

namespace sorrel {

Result<int64_t> App::dataVersion() {
  // Asked before every tool call, so the statement is kept.
  auto it = statements_.find("#data_version");
  if (it == statements_.end()) {
    auto query = db->prepare("PRAGMA data_version");
    if (!query.ok()) return Error{query.message()};
    it = statements_.emplace("#data_version", std::move(*query)).first;
  }
  Statement& query = it->second;
  int rc = query.step();
  int64_t version = rc == SQLITE_ROW ? query.columnInt64(0) : -1;
  query.reset();
  if (rc != SQLITE_ROW) return fail(db->lastError());
  return version;
}

Status App::beginWrite() {
  Status s = db->exec("BEGIN IMMEDIATE");
  if (!s.ok()) {
    if (sqlite3_errcode(db->handle()) == SQLITE_BUSY) {
      return fail("workspace is busy: another process holds the write lock (" + s.message() + ")");
    }
    return s;
  }
  inTransaction_ = true;
  return Status::OK();
}

Status App::refresh() {
  auto version = dataVersion();
  if (!version.ok()) return version.status();
  if (*version == seenVersion_) return Status::OK();

  // Keep what this process changed but has not saved, to lay it over the
  // fresh copy.
  struct Pending {
    std::vector<std::pair<Object, Collection::Row>> changed;
    std::optional<std::vector<Object>> whole;
  };
  std::vector<StoredCollection> stored = storedCollections(state);
  std::vector<Pending> pending(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    const Collection& c = *stored[i].collection;
    if (c.needsRewrite()) {
      pending[i].whole = c.items();
      continue;
    }
    for (size_t position : c.changed())
      pending[i].changed.emplace_back(c.at(position), c.row(position));
  }

  bool ownTransaction = !inTransaction_;
  if (ownTransaction) {
    Status s = db->exec("BEGIN");
    if (!s.ok()) return s;
  }
  Status s = loadCollections();
  if (ownTransaction) (void)db->exec(s.ok() ? "COMMIT" : "ROLLBACK");
  if (!s.ok()) return s;
  seenVersion_ = *version;

  for (size_t i = 0; i < stored.size(); ++i) {
    Collection& c = *stored[i].collection;
    if (pending[i].whole) {
      c.assign(std::move(*pending[i].whole));
      continue;
    }
    for (auto& [object, row] : pending[i].changed) c.restorePending(std::move(object), row);
  }
  return Status::OK();
}

Status App::beginCall(bool changes) {
  if (!db) return fail("database is not open");
  if (changes) {
    Status s = beginWrite();
    if (!s.ok()) return s;
  }
  Status s = refresh();
  if (!s.ok() && inTransaction_) {
    (void)db->exec("ROLLBACK");
    inTransaction_ = false;
  }
  return s;
}

void App::endCall() {
  if (!inTransaction_) return;
  inTransaction_ = false;
  if (!db->exec("COMMIT").ok()) (void)db->exec("ROLLBACK");
}

}  // namespace sorrel
