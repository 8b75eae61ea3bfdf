// create_action, validate_action, list_actions and get_action.
#include "actions/action_definitions.h"

#include "actions/action_tools.h"
#include "toolkit/objects.h"
#include "toolkit/paging.h"

namespace sorrel {

// Works on the object exactly as given and collects one finding for each failed rule, so a caller
// sees several problems at once. {"type":"job"} yields two.
std::vector<std::string> validateAction(const Object& action) {
  std::vector<std::string> findings;
  if (firstGiven(action, {"id", "name", "title"}).empty()) {
    findings.push_back("id, name, or title is required");
  }
  // A missing or empty type counts as manual. The comparison below is case-sensitive, so "Command"
  // is reported.
  std::string type = argString(action, "type", "manual");
  if (type != "manual" && type != "command" && type != "script") {
    findings.push_back("type should be manual, command, or script in v1");
  }
  if (type == "command" && !isPresent(action, "command")) {
    findings.push_back("command action requires command");
  }
  if (type == "script" && !isPresent(action, "script") && !isPresent(action, "command")) {
    findings.push_back("script action requires script or command");
  }
  return findings;
}

Result<Value> createAction(App& app, Object& args) {
  // Normalizing comes first because it supplies the id that title and then body can fall back to.
  // Called with no arguments, the action passes validation with its new id as title and body.
  Object action = app.normalizeObject(objectArgument(args, "action"), "actions");
  if (!isPresent(action, "type")) action["type"] = "manual";
  if (!isPresent(action, "title")) action["title"] = firstGiven(action, {"name", "id"});
  if (!isPresent(action, "body")) {
    // Title is a usable last choice because the step above has already filled it.
    action["body"] = firstGiven(action, {"description", "summary", "title"});
  }
  std::vector<std::string> findings = validateAction(action);
  if (!findings.empty()) return fail("invalid action: " + joinFindings(findings));
  Status free = app.checkNewID(app.state.actions, argString(action, "id"));
  if (!free.ok()) return free;
  Status taken = app.state.actions.append(action);
  if (!taken.ok()) return taken;
  return Value(std::move(action));
}

Result<Value> validateActionTool(App&, Object& args) {
  // Nothing is normalized here, so an empty call is reported as invalid although create_action
  // would accept it.
  std::vector<std::string> findings = validateAction(objectArgument(args, "action"));
  return validityResult(findings);
}

Result<Value> listActions(App& app, Object& args) {
  ObjectList matches = searchMaps(app.state.actions, firstGiven(args, {"q", "query", "task"}));
  Paging paging = readPaging(args);
  ObjectList shown = pageMaps(matches, paging.offset, argLimit(args, "limit", 40));
  Value actions = Value::array();
  for (Object& action : shown) actions.push_back(std::move(action));
  Value result{{"actions", std::move(actions)}, {"execution_enabled", app.actionsEnabled}};
  // The total counts the matches before paging, so it can exceed the number of actions returned.
  if (paging.requested) result["total"] = static_cast<int64_t>(matches.size());
  return result;
}

Result<Value> getAction(App& app, Object& args) {
  // An empty id is passed over, so action_id is still used.
  std::string key = firstGiven(args, {"id", "action_id"});
  auto action = getByID(app.state.actions, key, "action");
  if (!action.ok()) return Error{action.message()};
  return Value(std::move(*action));
}

}  // namespace sorrel
