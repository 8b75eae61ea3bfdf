/*
 * Answers a listing of version snapshots by reading them from the database, narrowing them to one
 * capability, searching or ranking them, and cutting a page.
 */
#include "capabilities/version_history.h"

#include "capabilities/capability_model.h"
#include "toolkit/match.h"
#include "toolkit/paging.h"

namespace sorrel {

Result<Value> listCapabilityVersions(App& app, const Object& args) {
  auto rows = app.versionSnapshots();
  if (!rows.ok()) return rows.status();
  std::string capability = argString(args, "capability_id");
  ObjectList snapshots;
  for (const Object& row : *rows) {
    if (capability.empty() || argString(row, "capability_id") == capability) {
      snapshots.push_back(row);
    }
  }
  std::string query = firstGiven(args, {"task", "q", "query"});
  auto match = readMatch(args);
  if (!match.ok()) return match.status();
  // Ranking may reorder the snapshots, so oldest first holds only for the plain search. Both see
  // just the chosen capability's snapshots.
  snapshots = ranksBy(*match, query) ? rankMaps(snapshots, query) : searchMaps(snapshots, query);
  ObjectList page = pageMaps(snapshots, readPaging(args).offset, argLimit(args, "limit", 20));
  return Value{{"versions", objectListValue(page)},
               {"count", static_cast<int64_t>(snapshots.size())}};
}

}  // namespace sorrel
