// start_capability_run, record_run_step, complete_capability_run, list_runs
// and get_run.
#include "actions/runs.h"

#include "actions/action_tools.h"
#include "format/ids.h"
#include "toolkit/objects.h"
#include "toolkit/paging.h"

namespace sorrel {

namespace {

// Puts the changed run back at its position; the call commits it.
Result<Value> storeRun(App& app, size_t position, Object run) {
  // The run is passed on by name, not moved, because it is still needed for the return value. If
  // the collection refuses it, that error is returned instead of the run.
  Status taken = app.state.runs.replace(position, run);
  if (!taken.ok()) return taken;
  return Value(std::move(run));
}

}  // namespace

Result<Found> findRun(const App& app, std::string_view id) {
  // A run without an identifier must not answer to the empty key.
  std::optional<size_t> position;
  if (!id.empty()) position = app.state.runs.findID(id);
  if (!position) return fail("run not found: " + std::string(id));
  // The position travels with the run so that storeRun can write it back without a second lookup.
  return Found{app.state.runs.at(*position), *position};
}

// The capability's name is stored as given, without a lookup, and may be empty. The same value
// goes under capability_id and ability_id.
Result<Value> startAbilityRun(App& app, Object& args) {
  std::string capability = firstGiven(args, {"capability_id", "ability_id", "id"});
  // Read once, so that created_at and updated_at are equal on a new run.
  std::string time = now();
  Object run = {{"id", newID("run")},
                {"kind", "capability_run"},
                {"title", argString(args, "title", "Capability run: " + capability)},
                {"capability_id", capability},
                {"ability_id", capability},
                {"input", objectArg(args, "input")},
                {"status", "running"},
                {"steps", Value::array()},
                {"created_at", time},
                {"updated_at", time}};
  Status taken = app.state.runs.append(run);
  if (!taken.ok()) return taken;
  return Value(std::move(run));
}

Result<Value> recordRunStep(App& app, Object& args) {
  auto found = findRun(app, firstGiven(args, {"run_id", "id"}));
  if (!found.ok()) return Error{found.message()};
  Object& run = found->object;
  Object step = {{"label", argString(args, "label", "step")},
                 {"payload", objectArg(args, "payload")},
                 {"at", now()}};
  // A steps field that is missing or not an array is replaced by a new list; otherwise the step
  // goes at the end of the existing one.
  const Value* existing = lookup(run, "steps");
  Value steps = existing != nullptr && existing->is_array() ? *existing : Value::array();
  steps.push_back(std::move(step));
  run["steps"] = std::move(steps);
  run["updated_at"] = now();
  return storeRun(app, found->position, std::move(run));
}

// Sets the status and output but leaves the steps alone. The status is any text the caller gives,
// completed by default, and an output that is not an object becomes an empty one.
Result<Value> completeRun(App& app, Object& args) {
  auto found = findRun(app, firstGiven(args, {"run_id", "id"}));
  if (!found.ok()) return Error{found.message()};
  Object& run = found->object;
  std::string time = now();
  run["status"] = argString(args, "status", "completed");
  run["output"] = objectArg(args, "output");
  run["completed_at"] = time;
  run["updated_at"] = time;
  return storeRun(app, found->position, std::move(run));
}

Result<Value> listRuns(App& app, Object& args) {
  // The receipts of single action runs are listed by the same rules, under
  // their own key, when the caller asks for their kind.
  bool receipts = argString(args, "kind") == "action_receipt";
  const Collection& listed = receipts ? app.state.fabric.receipts : app.state.runs;
  ObjectList runs = searchMaps(listed, firstGiven(args, {"q", "query", "task"}));
  std::string status = argString(args, "status");
  if (!status.empty()) runs = filterEquals(runs, "status", status);
  // Counted after the search and status filters but before paging: five matching runs with limit 2
  // give count 5 and two items.
  int64_t count = static_cast<int64_t>(runs.size());
  Value shown = Value::array();
  // Without a limit argument, 40 is the default.
  for (Object& run : pageMaps(runs, readPaging(args).offset, argLimit(args, "limit", 40))) {
    shown.push_back(std::move(run));
  }
  return Value{{receipts ? "receipts" : "runs", std::move(shown)}, {"count", count}};
}

Result<Value> getRun(App& app, Object& args) {
  // If both keys are given, id wins here, while recordRunStep and completeRun prefer run_id.
  auto found = findRun(app, firstGiven(args, {"id", "run_id"}));
  if (!found.ok()) return Error{found.message()};
  return Value(std::move(found->object));
}

}  // namespace sorrel
