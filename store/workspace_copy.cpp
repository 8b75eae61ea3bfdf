/*
 * Copies one workspace into another database and confirms the result by reading it back. Both
 * sides go through the same opening helper. The source's snapshots are read first, then the target
 * is checked for emptiness and filled between beginCall and endCall, ending in a single save.
 * Afterwards both are opened again and compared, collection by collection and then snapshots. The
 * first failure ends the copy with a message that starts with "copy: ".
 */
#include "store/workspace_copy.h"

#include <cctype>
#include <filesystem>
#include <memory>

#include "store/connection_url.h"
#include "store/workspace.h"

namespace sorrel {

namespace {

// A workspace on exactly the database named: no directory under a root is
// made, and no legacy state file is read.
Result<std::unique_ptr<Workspace>> openNamed(const std::string& location,
                                             const std::string& workspace) {
  auto app = std::make_unique<Workspace>("", workspace);
  if (isDatabaseURL(location)) {
    app->databaseURL = location;
  } else {
    app->databaseFile = location;
  }
  app->importLegacyState = false;
  // The location and the import switch have to be in place before this call; setting them
  // afterwards would be too late for what it reads.
  Status s = app->load();
  if (!s.ok()) return s;
  return app;
}

// Stops at the first collection with an object in it. Version snapshots are not looked at, so
// copyWorkspace tests those separately.
bool holdsObjects(Workspace& app) {
  for (StoredCollection& one : storedCollections(app.state)) {
    if (!one.collection->empty()) return true;
  }
  return false;
}

// The first difference between two workspaces' stored objects and
// snapshots, or "" when they hold the same, text for text and in order.
Result<std::string> difference(Workspace& source, Workspace& target) {
  std::vector<StoredCollection> mine = storedCollections(source.state);
  std::vector<StoredCollection> theirs = storedCollections(target.state);
  // One index serves both lists, which relies on storedCollections giving the same tables in the
  // same order for both workspaces. The copying loop below leans on the same rule.
  for (size_t t = 0; t < mine.size(); ++t) {
    const Collection& a = *mine[t].collection;
    const Collection& b = *theirs[t].collection;
    std::string table = mine[t].table;
    // Equal sizes are settled first, so the loop below can use positions of `a` in `b`.
    if (a.size() != b.size()) {
      return table + " holds " + std::to_string(a.size()) + " objects in the source, " +
             std::to_string(b.size()) + " in the target";
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (a.text(i) != b.text(i)) return table + " differs at object " + std::to_string(i + 1);
    }
  }
  auto a = source.versionSnapshots();
  if (!a.ok()) return a.status();
  auto b = target.versionSnapshots();
  if (!b.ok()) return b.status();
  if (*a != *b) return std::string("the version snapshots differ");
  return std::string();
}

}  // namespace

bool isDatabaseURL(const std::string& location) {
  if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0) {
    return true;
  }
  // A key=value string starts with a keyword (letters and underscores) and "=".
  size_t i = 0;
  // For "host=db" the scan stops at i = 4 on "=", so the answer is true. For "data/x.db" it stops
  // on "/", and for "=x" it never moves, so both are paths. The cast keeps isalpha defined for
  // bytes above 127.
  while (i < location.size() &&
         (std::isalpha(static_cast<unsigned char>(location[i])) || location[i] == '_')) {
    ++i;
  }
  while (i < location.size() && location[i] == ' ') ++i;
  return i > 0 && i < location.size() && location[i] == '=';
}

Result<CopyCounts> copyWorkspace(const std::string& from, const std::string& to,
                                 const std::string& workspace) {
  std::string shownFrom = isDatabaseURL(from) ? removePassword(from) : from;
  std::string shownTo = isDatabaseURL(to) ? removePassword(to) : to;
  // A missing source file is reported before either database is opened.
  if (!isDatabaseURL(from) && !std::filesystem::exists(from)) {
    return fail("copy: no such file: " + shownFrom);
  }
  auto source = openNamed(from, workspace);
  if (!source.ok()) return fail("copy: source " + shownFrom + ": " + source.message());
  auto target = openNamed(to, workspace);
  if (!target.ok()) return fail("copy: target " + shownTo + ": " + target.message());
  Workspace& in = **source;
  Workspace& out = **target;

  auto snapshots = in.versionSnapshots();
  if (!snapshots.ok()) return fail("copy: source " + shownFrom + ": " + snapshots.message());
  CopyCounts counts;
  counts.snapshots = snapshots->size();

  // Under the target's write lock: nobody adds the workspace between the
  // check and the commit.
  Status s = out.beginCall(true);
  if (!s.ok()) return fail("copy: target " + shownTo + ": " + s.message());
  auto existing = out.versionSnapshots();
  // The order of the tests matters: `existing` is dereferenced only once it is known to be ok.
  // From beginCall on, each exit has to pass through endCall.
  if (!existing.ok() || holdsObjects(out) || !existing->empty()) {
    out.endCall();
    if (!existing.ok()) return fail("copy: target " + shownTo + ": " + existing.message());
    return fail("copy: the target already holds workspace " + workspace + ": " + shownTo);
  }
  std::vector<StoredCollection> mine = storedCollections(in.state);
  std::vector<StoredCollection> theirs = storedCollections(out.state);
  // The first assign that fails ends the loop, and the save is then skipped.
  for (size_t t = 0; t < mine.size() && s.ok(); ++t) {
    if (mine[t].collection->empty()) continue;
    counts.tables.emplace_back(mine[t].table, mine[t].collection->size());
    s = theirs[t].collection->assign(mine[t].collection->toList());
  }
  for (const Object& snapshot : *snapshots) out.addVersionSnapshot(snapshot);
  // One save: one transaction on the target.
  if (s.ok()) s = out.save();
  out.endCall();
  if (!s.ok()) return fail("copy: target " + shownTo + ": " + s.message());

  // Both read back as a new process would read them.
  source = openNamed(from, workspace);
  if (!source.ok()) return fail("copy: source " + shownFrom + ": " + source.message());
  target = openNamed(to, workspace);
  if (!target.ok()) return fail("copy: target " + shownTo + ": " + target.message());
  auto differs = difference(**source, **target);
  if (!differs.ok()) return fail("copy: checking the copy: " + differs.message());
  if (!differs->empty()) {
    return fail("copy: the copy in " + shownTo + " differs from the source: " + *differs);
  }
  return counts;
}

}  // namespace sorrel
