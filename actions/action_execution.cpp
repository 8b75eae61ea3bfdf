// executeRegisteredAction and run_action with its receipts.
#include "actions/action_execution.h"

#include <unordered_map>

#include "actions/action_tools.h"
#include "actions/subprocess.h"
#include "toolkit/objects.h"

extern char** environ;

namespace sorrel {

namespace {

constexpr int64_t kDefaultTimeoutSeconds = 120;
constexpr int64_t kMaxTimeoutSeconds = 600;

// Changes only the bytes a to z, whatever the locale, so 'k' (107) becomes 'K' (75) and other
// bytes stay as they are.
std::string upperASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

}  // namespace

int actionTimeoutSeconds(const Object& action) {
  int64_t timeout = argInt(action, "timeout_seconds", kDefaultTimeoutSeconds);
  // An out-of-range value is replaced, not clamped: 601 gives 120, not 600. The result therefore
  // also fits the int returned below.
  if (timeout < 1 || timeout > kMaxTimeoutSeconds) timeout = kDefaultTimeoutSeconds;
  return static_cast<int>(timeout);
}

std::vector<std::string> actionEnvironment(const Object& input) {
  std::vector<std::string> entries;
  // The environ array ends with a null pointer, which stops the loop.
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  if (input.is_object()) {
    for (const auto& [key, value] : input.items()) {
      std::string text = value.is_string() ? value.get<std::string>() : textForm(value);
      entries.push_back("SORREL_INPUT_" + upperASCII(safeEnv(key)) + "=" + text);
    }
  }
  // Keep only the last entry of each name, in the place of that last entry.
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Later entries overwrite the index. If a name occurs at positions 3 and 7, the map ends with
    // 7 and the second pass drops position 3.
    last[entries[i].substr(0, entries[i].find('='))] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (last[entries[i].substr(0, entries[i].find('='))] == i) out.push_back(std::move(entries[i]));
  }
  return out;
}

Result<Value> executeRegisteredAction(const App& app, const Object& action, const Object& input) {
  std::string actionID = argString(action, "id");
  // An action without a type is run as a command here, whereas validation treats it as manual.
  std::string type = argString(action, "type", "command");
  if (type == "manual") {
    return Value{{"action_id", actionID},
                 {"status", "manual"},
                 {"instructions", firstGiven(action, {"instructions", "body", "description"})}};
  }
  // Manual actions have already returned, so they work with execution off. The check precedes the
  // search for a program, so a disabled server gives this error first.
  if (!app.actionsEnabled) return fail(kExecutionDisabled);

  ProcessSpec spec;
  spec.program = argString(action, "command");
  if (spec.program.empty() && type == "script") spec.program = "sh";
  if (spec.program.empty()) return fail("registered action has no command");

  const Value* argsValue = lookup(action, "args");
  // Remembers whether args was given, so the result can tell an absent list (null) from an empty
  // one ([]).
  bool hasArgs = argsValue != nullptr && !argsValue->is_null();
  spec.args = argStringSlice(action, "args");
  std::string script = argString(action, "script");
  if (!script.empty()) {
    // With -s, sh reads the script from standard input. Arguments given by the action are left
    // alone, and the script is still passed as input.
    if (spec.program == "sh" && spec.args.empty()) {
      spec.args = {"-s"};
      hasArgs = true;
    }
    spec.input = script;
  }
  spec.timeoutSeconds = actionTimeoutSeconds(action);
  spec.dir = argString(action, "cwd");
  spec.env = actionEnvironment(input);

  ProcessOutcome outcome = runProcess(spec);
  // A failed process is still an ok Result with status "failed", which lets runAction write a
  // receipt for it.
  Value result = {{"action_id", actionID},
                  {"type", type},
                  {"command", spec.program},
                  {"args", hasArgs ? Value(spec.args) : Value(nullptr)},
                  {"status", outcome.error.empty() ? "completed" : "failed"},
                  {"output", std::move(outcome.output)}};
  if (!outcome.error.empty()) result["error"] = std::move(outcome.error);
  return result;
}

Result<Value> runAction(App& app, Object& args) {
  std::string key = firstGiven(args, {"id", "action_id", "name"});
  auto action = getByID(app.state.actions, key, "action");
  if (!action.ok()) return Error{action.message()};
  const Value* inputValue = lookup(args, "input");
  // Input that is not an object is treated as empty.
  Object input = inputValue != nullptr && inputValue->is_object() ? *inputValue : emptyObject();

  auto result = executeRegisteredAction(app, *action, input);
  // A refused action returns here, before a receipt is made.
  if (!result.ok()) return result;

  // The receipt keeps the key the caller used, which may be a name. The action's real id is inside
  // result.
  Object receipt = {{"kind", "action_receipt"},
                    {"status", argString(*result, "status", "completed")},
                    {"title", "Action run: " + key},
                    {"action_id", key},
                    {"result", *result}};
  withIDAndTime(receipt, "receipt");
  // The process has already finished, so a failed save returns an error but does not undo what the
  // process did.
  Status saved = app.change([&] { return app.state.fabric.receipts.append(std::move(receipt)); });
  if (!saved.ok()) return Error{saved.message()};
  return result;
}

}  // namespace sorrel
