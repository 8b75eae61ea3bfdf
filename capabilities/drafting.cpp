// draft_capability, validate_capability and the compatibility tool
// find_or_create_capability: how capabilities come into being.
#include "capabilities/capability_model.h"
#include "capabilities/capability_tools.h"
#include "toolkit/capability_lookup.h"

namespace sorrel {

namespace {

constexpr char kDraftPurpose[] =
    "Draft local capability created by find_or_create_capability. Fill in inputs, steps, "
    "actions, constraints, and verification before promotion.";

}  // namespace

Result<Value> draftCapability(App& app, Object& args) {
  Object given = objectArgument(args, "capability");
  Status free = app.checkNewID(app.state.capabilities, argString(given, "id"));
  if (!free.ok()) return Error{free.message()};

  Object capability = app.normalizeObject(given, "capabilities");
  // A new capability is always a draft, whatever the caller says.
  capability["kind"] = "capability";
  capability["status"] = "draft";
  // The identifier always exists, so every draft passes validation.
  if (!isPresent(capability, "title")) capability["title"] = firstGiven(capability, {"name", "id"});
  if (!isPresent(capability, "body")) {
    capability["body"] = firstGiven(capability, {"purpose", "summary", "title"});
  }
  if (!isPresent(capability, "version")) capability["version"] = "0.1.0";

  Status taken = app.state.capabilities.append(capability);
  if (!taken.ok()) return taken;
  return capability;
}

Result<Value> validateCapabilityTool(App&, Object& args) {
  return validityResult(validateCapability(objectArgument(args, "capability")));
}

Result<Value> findOrCreateCapability(App& app, Object& args) {
  std::string query = firstGiven(args, {"task", "q", "query", "name"});
  ObjectList matches = searchCapabilityItems(app, query);
  if (!matches.empty()) {
    Object first = matches.front();
    return Value{{"capability", std::move(first)},
                 {"created", false},
                 {"matches", objectListValue(limitMaps(matches, 10))}};
  }
  // Nothing else of the call is carried over into the draft.
  Object draft = {{"title", query.empty() ? std::string("Untitled capability") : query},
                  {"purpose", kDraftPurpose},
                  {"tags", Value::array({"capability"})}};
  auto drafted = draftCapability(app, draft);
  if (!drafted.ok()) return drafted;
  return Value{{"capability", std::move(*drafted)}, {"created", true}};
}

}  // namespace sorrel
