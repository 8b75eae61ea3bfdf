// The artifact store: storing, searching, fetching, updating and linking
// artifacts. Nothing about an artifact is validated; every key the caller
// gives is kept, returned and searched.
#include "artifacts/artifact_tools.h"

#include <initializer_list>
#include <optional>
#include <string_view>

#include "format/ids.h"
#include "toolkit/match.h"
#include "toolkit/objects.h"

namespace sorrel {

namespace {

std::string artifactIDArgument(const Object& args) {
  return firstGiven(args, {"id", "artifact_id"});
}

// The artifact named by "id" or "artifact_id": its "id", or else its "name".
Result<Found> findArtifact(const App& app, const Object& args) {
  std::string id = artifactIDArgument(args);
  auto found = findMapByID(app.state.artifacts, id);
  if (!found.ok()) return fail("artifact not found: " + id);
  return found;
}

// Puts the changed copy back at its position and stamps it; the call commits it.
Result<Value> storeChanged(App& app, size_t position, Object& artifact) {
  artifact["updated_at"] = now();
  Status taken = app.state.artifacts.replace(position, artifact);
  if (!taken.ok()) return taken;
  return artifact;
}

}  // namespace

Result<Value> storeArtifact(App& app, Object& args) {
  Object given = objectArgument(args, "artifact");
  Status free = app.checkNewID(app.state.artifacts, argString(given, "id"));
  if (!free.ok()) return Error{free.message()};

  Object artifact = app.normalizeObject(given, "artifacts");
  // The identifier always exists, so the title is never empty.
  if (!isPresent(artifact, "title"))
    artifact["title"] = firstGiven(artifact, {"name", "path", "id"});
  if (!isPresent(artifact, "body")) {
    artifact["body"] = firstGiven(artifact, {"content", "summary", "title"});
  }
  Status taken = app.state.artifacts.append(artifact);
  if (!taken.ok()) return taken;
  return artifact;
}

Result<Value> searchArtifacts(App& app, Object& args) {
  auto match = readMatch(args);
  if (!match.ok()) return match.status();
  std::string query = firstGiven(args, {"q", "query", "task", "text"});
  size_t limit = static_cast<size_t>(argLimit(args, "limit", 40));
  // Records whose kind is capability appear once, among the records.
  std::vector<const Collection*> gathered = {&app.state.artifacts, &app.state.capabilities,
                                             &app.state.actions, &app.state.records};
  Value results = Value::array();
  if (ranksBy(*match, query)) {
    // One list ranked across the four collections, weighed over all of them.
    std::vector<WordRanking::Source> sources;
    for (const Collection* collection : gathered) sources.push_back({collection, nullptr});
    for (Object& found :
         rankedPage(WordRanking(gathered, query), sources, 0, static_cast<int64_t>(limit))) {
      results.push_back(std::move(found));
    }
    return Value{{"results", std::move(results)}};
  }
  // Each collection is searched only for what the list still lacks.
  for (const Collection* collection : gathered) {
    if (results.size() == limit) break;
    for (Object& match :
         searchMaps(*collection, query, static_cast<int64_t>(limit - results.size()))) {
      results.push_back(std::move(match));
    }
  }
  return Value{{"results", std::move(results)}};
}

Result<Value> getArtifact(App& app, Object& args) {
  auto artifact = getByID(app.state.artifacts, artifactIDArgument(args), "artifact");
  if (!artifact.ok()) return Error{artifact.message()};
  return std::move(*artifact);
}

Result<Value> updateArtifact(App& app, Object& args) {
  auto found = findArtifact(app, args);
  if (!found.ok()) return Error{found.message()};
  // Without a patch object every other argument is the patch, a "patch" key
  // that is empty or not an object included.
  Object patch = patchArgument(args, {"id", "artifact_id"});
  Status free = app.checkNewID(app.state.artifacts, argString(patch, "id"), found->position);
  if (!free.ok()) return Error{free.message()};

  Object artifact = std::move(found->object);
  mergePatch(artifact, patch);
  return storeChanged(app, found->position, artifact);
}

Result<Value> linkArtifact(App& app, Object& args) {
  // The artifact is looked up before the target is examined.
  auto found = findArtifact(app, args);
  if (!found.ok()) return Error{found.message()};
  std::string target = firstGiven(args, {"target_id", "record_id", "capability_id", "run_id"});
  if (target.empty()) return fail("target_id is required");

  // The target is not looked up: a link may name anything, or nothing.
  Object link = {{"at", now()},
                 {"relation", argString(args, "relation", "references")},
                 {"target_id", target},
                 {"target_kind", argString(args, "target_kind")}};
  Object artifact = std::move(found->object);
  const Value* old = lookup(artifact, "links");
  Value links = old != nullptr && old->is_array() ? *old : Value::array();
  links.push_back(std::move(link));
  artifact["links"] = std::move(links);
  return storeChanged(app, found->position, artifact);
}

}  // namespace sorrel
