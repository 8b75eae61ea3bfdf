// The artifact store: storing, searching, fetching, updating and linking
// artifacts. Nothing about an artifact is validated; every key the caller
// gives is kept, returned and searched.
#include "artifacts/artifact_tools.h"

#include <initializer_list>
#include <optional>
#include <string_view>

#include "format/ids.h"
#include "toolkit/match.h"
#include "toolkit/readers.h"

namespace sorrel {

namespace {

// True when args[key] is an object with at least one entry.
bool holdsObject(const Object& args, std::string_view key) {
  const Value* value = lookup(args, key);
  return value != nullptr && value->is_object() && !value->empty();
}

// The text of the first given key, in the order listed; empty when none is.
std::string firstGiven(const Object& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = argString(args, key);
    if (!text.empty()) return text;
  }
  return "";
}

std::string artifactIDArgument(const Object& args) {
  return firstGiven(args, {"id", "artifact_id"});
}

// Fails with "artifact already exists: <id>" when an artifact other than the
// one at `self` holds `id`: two artifacts with one identifier would make every
// later save of the artifacts table fail. An empty `id` is never taken (the
// row gets a generated identifier); an artifact without an "id" of its own
// holds the identifier its row was saved under.
Status checkArtifactIDFree(const App& app, std::string_view id,
                           std::optional<size_t> self = std::nullopt) {
  if (id.empty()) return Status::OK();
  const Collection& artifacts = app.state.artifacts;
  for (size_t position = 0; position < artifacts.size(); ++position) {
    if (self && position == *self) continue;
    std::string held(artifacts.keyText(position, TopLevelKey::kID));
    if (held.empty()) held = artifacts.row(position).id;
    if (held == id) return fail("artifact already exists: " + std::string(id));
  }
  return Status::OK();
}

// The artifact named by "id" or "artifact_id": its "id", or else its "name".
Result<Found> findArtifact(const App& app, const Object& args) {
  std::string id = artifactIDArgument(args);
  auto found = findMapByID(app.state.artifacts, id);
  if (!found.ok()) return fail("artifact not found: " + id);
  return found;
}

// Puts the changed copy back at its position, stamps it and saves.
Result<Value> storeChanged(App& app, size_t position, Object& artifact) {
  artifact["updated_at"] = now();
  Status taken = app.state.artifacts.replace(position, artifact);
  if (!taken.ok()) return taken;
  // On failure the change stays in memory and is written by the next save.
  Status saved = app.save();
  if (!saved.ok()) return Error{saved.message()};
  return artifact;
}

}  // namespace

Result<Value> storeArtifact(App& app, Object& args) {
  Object given = holdsObject(args, "artifact") ? *lookup(args, "artifact") : args;
  if (!given.is_object()) given = emptyObject();
  Status free = checkArtifactIDFree(app, argString(given, "id"));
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
  // On failure the artifact stays in memory and is written by the next save.
  Status saved = app.save();
  if (!saved.ok()) return Error{saved.message()};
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
  for (const Collection* collection : gathered) {
    if (results.size() == limit) break;
    for (Object& match : searchMaps(*collection, query)) {
      if (results.size() == limit) break;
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
  Object patch;
  if (holdsObject(args, "patch")) {
    patch = *lookup(args, "patch");
  } else {
    // Without a patch object every other argument is the patch, a "patch"
    // key that is empty or not an object included.
    patch = args.is_object() ? args : emptyObject();
    patch.erase("id");
    patch.erase("artifact_id");
  }
  Status free = checkArtifactIDFree(app, argString(patch, "id"), found->position);
  if (!free.ok()) return Error{free.message()};

  Object artifact = std::move(found->object);
  for (auto it = patch.begin(); it != patch.end(); ++it) artifact[it.key()] = it.value();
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
