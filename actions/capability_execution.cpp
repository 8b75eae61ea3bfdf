// run_capability: the execution rules, the actions in order under a run with
// one step each, the stop at the first failure, and the evidence record.
#include "actions/capability_execution.h"

#include "actions/action_execution.h"
#include "actions/action_tools.h"
#include "format/ids.h"
#include "toolkit/capability_lookup.h"

namespace sorrel {

namespace {

std::string firstGiven(const Object& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = argString(object, key);
    if (!text.empty()) return text;
  }
  return "";
}

Object objectArg(const Object& args, std::string_view key) {
  const Value* value = lookup(args, key);
  return value != nullptr && value->is_object() ? *value : emptyObject();
}

// Whether the capability's status lets it run with these arguments; the
// refusal text otherwise. Authorization never lifts revoked or retired states.
Status checkRunnable(const Object& capability, const Object& args) {
  std::string status = argString(capability, "status", "draft");
  if (status == "revoked") return fail("revoked capability cannot run");
  if (status == "deprecated" || status == "superseded") {
    return fail("deprecated or superseded capability should not run");
  }
  if (status == "active") return Status::OK();
  Object authorization = objectArg(args, "authorization");
  if (boolArg(args, "allow_draft_run") || boolArg(authorization, "allow_draft_run") ||
      boolArg(authorization, "allow_testing")) {
    return Status::OK();
  }
  return fail("draft/testing capability requires explicit allow_draft_run authorization");
}

}  // namespace

ObjectList capabilityActions(const App& app, const Object& capability) {
  ObjectList actions = argMapSlice(capability, "actions");
  for (const std::string& id : argStringSlice(capability, "action_ids")) {
    auto stored = getByID(app.state.actions, id, "action");
    if (stored.ok()) actions.push_back(std::move(*stored));
  }
  if (!actions.empty()) return actions;
  std::string text = firstGiven(capability, {"steps", "body", "purpose"});
  if (text.empty()) return actions;
  std::string id = argString(capability, "id");
  actions.push_back({{"id", id + ".manual"},
                     {"type", "manual"},
                     {"instructions", text},
                     {"title", argString(capability, "title", id)}});
  return actions;
}

Result<Value> runCapability(App& app, Object& args) {
  auto found = findCapability(app, firstGiven(args, {"id", "capability_id", "name"}));
  if (!found.ok()) return Error{found.message()};
  const Object& capability = found->object;
  Status runnable = checkRunnable(capability, args);
  if (!runnable.ok()) return Error{runnable.message()};

  std::string capabilityID = argString(capability, "id");
  std::string title = argString(capability, "title", capabilityID);
  Object startArgs = {{"capability_id", capabilityID},
                      {"input", objectArg(args, "input")},
                      {"title", "Capability run: " + title}};
  auto started = startAbilityRun(app, startArgs);
  if (!started.ok()) return started;
  std::string runID = argString(*started, "id");

  Value summaries = Value::array();
  bool failed = false;
  for (const Object& action : capabilityActions(app, capability)) {
    // A fresh copy each time: no action can change what the next one sees.
    auto executed = executeRegisteredAction(app, action, objectArg(args, "input"));
    Object summary = {{"label", "action:" + firstGiven(action, {"id", "name", "title"})},
                      {"status", executed.ok() ? "completed" : "failed"},
                      {"action_id", firstGiven(action, {"id", "name"})}};
    if (executed.ok()) {
      summary["payload"] = *executed;
      failed = argString(*executed, "status") == "failed";
    } else {
      summary["payload"] = {{"error", executed.message()}, {"action", action}};
      failed = true;
    }
    summary["at"] = now();
    Object stepArgs = {
        {"run_id", runID}, {"label", summary["label"]}, {"payload", summary["payload"]}};
    // The step is added to the run as stored now, under the write lock:
    // steps another process recorded while the action ran are kept. A step
    // that cannot be saved now stays in memory for the next save.
    (void)app.beginCall(true);
    (void)recordRunStep(app, stepArgs);
    summaries.push_back(std::move(summary));
    if (failed) break;
  }

  Object output = emptyObject();
  output["steps"] = summaries.empty() ? Value(nullptr) : std::move(summaries);
  Object completeArgs = {
      {"run_id", runID}, {"status", failed ? "failed" : "completed"}, {"output", output}};
  Status locked = app.beginCall(true);
  if (!locked.ok()) return Error{locked.message()};
  auto completed = completeRun(app, completeArgs);
  if (!completed.ok()) return completed;

  Object evidence = {{"kind", "run_evidence"},
                     {"status", argString(*completed, "status")},
                     {"title", "Capability run evidence: " + title},
                     {"capability_id", capabilityID},
                     {"run_id", runID}};
  withIDAndTime(evidence, "evidence");
  Status taken = app.state.fabric.evidence.append(std::move(evidence));
  if (!taken.ok()) return taken;
  Status saved = app.save();
  if (!saved.ok()) return Error{saved.message()};
  return completed;
}

}  // namespace sorrel
