// Opening a workspace, the doors of a tool call, and what every tool family
// asks of the store beyond its collections.
#include "store/workspace.h"

#include "format/argument_reads.h"
#include "format/ids.h"
#include "format/json_text.h"
#include "format/version.h"
#include "store/connection_url.h"
#include "store/engine.h"
#include "store/legacy_import.h"
#include "store/paths.h"
#include "store/postgres_engine.h"
#include "store/sqlite_engine.h"

namespace sorrel {

Workspace::Workspace(std::string root, std::string workspace)
    : root(std::move(root)), workspace(std::move(workspace)) {}

Workspace::~Workspace() = default;

std::string Workspace::workspaceDir() const {
  return joinPath({root, "workspaces", safeName(workspace)});
}

std::string Workspace::dbPath() const {
  return databaseFile.empty() ? joinPath({workspaceDir(), "sorrel.db"}) : databaseFile;
}

std::string Workspace::location() const {
  if (engine_) return engine_->location();
  return databaseURL.empty() ? dbPath() : removePassword(databaseURL);
}

void settleLocation(std::string& root, std::string& workspace) {
  if (root.empty()) root = joinPath({homeDir(), ".sorrel"});
  if (workspace.empty()) workspace = kDefaultWorkspace;
}

Result<std::unique_ptr<Workspace>> openWorkspace(std::string root, std::string workspace) {
  settleLocation(root, workspace);
  auto opened = std::make_unique<Workspace>(std::move(root), std::move(workspace));
  Status s = opened->open();
  if (!s.ok()) return s;
  return opened;
}

Status Workspace::open() {
  Status s = openDatabase();
  if (s.ok()) s = loadObjects();
  return s;
}

Status Workspace::openDatabase() {
  // A workspace in PostgreSQL needs no directory; a refusing server leaves
  // nothing behind.
  Status s = databaseURL.empty() ? makeDirs(workspaceDir()) : Status::OK();
  if (s.ok()) s = openStore();
  return s;
}

Status Workspace::openEngine() {
  if (!databaseURL.empty()) {
    // An unreachable or refusing server, or a database whose tables are not
    // ours, is reported as the database's failure.
    auto opened = PostgresEngine::open(databaseURL, workspace);
    if (!opened.ok()) return fail("database: " + opened.message());
    Status s = (*opened)->ensureSchema();
    if (!s.ok()) return fail("database: " + s.message());
    engine_ = std::move(*opened);
    return Status::OK();
  }
  auto opened = SqliteEngine::open(dbPath());
  if (!opened.ok()) return opened.status();
  engine_ = std::move(*opened);
  return engine_->ensureSchema();
}

Status Workspace::load() {
  Status s = openStore();
  if (s.ok()) s = loadObjects();
  return s;
}

Status Workspace::openStore() {
  Status s = openEngine();
  if (!s.ok()) return s;
  state = State{};
  state.version = kStateVersion;
  state.workspace = workspace;
  state.updatedAt = now();
  seenVersion_ = -1;
  journalSeen_ = -1;
  seenSchema_ = -1;
  loaded_ = false;
  snapshots_.clear();
  return Status::OK();
}

Result<size_t> Workspace::roughObjectCount() {
  if (!engine_) return fail("database is not open");
  size_t total = 0;
  for (std::string_view table : heldTables()) {
    auto rows = engine_->roughRowCount(table);
    if (!rows.ok()) return rows.status();
    total += *rows;
  }
  return total;
}

Status Workspace::loadObjects() {
  if (!engine_) return fail("database is not open");
  Status s = refresh();
  if (!s.ok()) return s;
  if (importLegacyState && state.records.empty() && state.artifacts.empty() &&
      state.capabilities.empty()) {
    return importLegacyJSON(*this);
  }
  return Status::OK();
}

Status Workspace::beginCall(bool changes) {
  if (!engine_) return fail("database is not open");
  // Changes still held now were made by earlier calls, whose callers were
  // told their saves failed. Kept by text: taking in what others stored may
  // move them, and a change made again in this call has another text.
  heldAtCallStart_.clear();
  for (StoredCollection& one : storedCollections(state)) {
    for (size_t position : one.collection->changed()) {
      heldAtCallStart_.emplace_back(one.collection, one.collection->text(position));
    }
  }
  if (changes) {
    hintJournal();
    Status s = engine_->beginWrite();
    if (!s.ok()) return s;
  }
  Status s = refresh();
  if (!s.ok() && engine_->inTransaction()) (void)engine_->rollback();
  return s;
}

bool Workspace::prepareWhileIdle() {
  if (!loaded_ || reloadPending_) return false;
  // Sixty-four objects (a word of each signature bit) of a few hundred
  // bytes: about a tenth of a millisecond, so that a call that arrives
  // meanwhile waits no longer than that.
  constexpr size_t kPart = 64;
  for (StoredCollection& one : storedCollections(state)) {
    if (!one.collection->prepareSearch(kPart)) return true;
  }
  return false;
}

void Workspace::endCall() {
  heldAtCallStart_.clear();
  for (StoredCollection& one : storedCollections(state)) one.collection->dropParsed();
  // A call that saved has committed; one that did not leaves nothing behind.
  if (engine_ && engine_->inTransaction()) (void)engine_->rollback();
}

Status Workspace::change(const std::function<Status()>& apply) {
  if (!engine_) return fail("database is not open");
  hintJournal();
  Status s = engine_->beginWrite();
  if (s.ok()) s = refresh();
  if (s.ok()) s = apply();
  if (!s.ok()) {
    (void)engine_->rollback();
    return s;
  }
  return save();
}

Status Workspace::checkNewID(const Collection& collection, std::string_view id,
                             std::optional<size_t> self) const {
  if (id.empty()) return Status::OK();
  auto taken = [&] { return fail(collection.kind() + " already exists: " + std::string(id)); };
  std::optional<size_t> holder = collection.findID(id);
  if (holder && holder != self) return taken();
  // Objects without an "id" of their own hold the identifier they were saved
  // under; only then is a scan needed.
  if (!collection.findID("")) return Status::OK();
  for (size_t position = 0; position < collection.size(); ++position) {
    if (self && position == *self) continue;
    std::string held(collection.keyText(position, TopLevelKey::kID));
    if (held.empty()) held = collection.row(position).id;
    if (held == id) return taken();
  }
  return Status::OK();
}

void Workspace::addVersionSnapshot(const Object& snapshot) {
  snapshots_.push_back(normalizeObject(snapshot, "capability_versions"));
}

Result<std::vector<Object>> Workspace::versionSnapshots() {
  if (!engine_) return fail("database is not open");
  Collection rows("capability_version");
  Status read = loadTable("capability_versions", rows, true);
  if (!read.ok()) return read;
  std::vector<Object> all = rows.toList();
  all.insert(all.end(), snapshots_.begin(), snapshots_.end());
  return all;
}

Object Workspace::normalizeObject(const Object& object, std::string_view table) const {
  // Completing an object reads it, whoever handed it over; no tool argument is
  // read here.
  NotArgumentReads storeReads;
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

}  // namespace sorrel
