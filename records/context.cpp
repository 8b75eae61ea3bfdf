// Read-only orientation for an agent: the bootstrap with its fixed working
// instructions, the runtime status, context relevant to a task, a briefing of
// the newest items and a context pack.
#include "format/version.h"
#include "records/breakdown.h"
#include "records/record_model.h"
#include "records/record_tools.h"
#include "toolkit/capability_lookup.h"
#include "toolkit/match.h"
#include "toolkit/paging.h"

namespace sorrel {

namespace {

// Agents read these texts verbatim; they are part of the tool's contract.
const char* const kInstructions[] = {
    "Call get_relevant_context before non-trivial work.",
    "Use sorrel.capture_learning or submit_record for durable findings, decisions, issues, and "
    "handoffs.",
    "Use find_capabilities/get_capability before drafting new capabilities.",
    "Use list_actions/get_action before run_action; execution requires SORREL_ENABLE_ACTIONS=1 "
    "or --enable-actions.",
    "Use run_capability for approved reusable workflows and record evidence from each run.",
    "Do not assume hosted Tarnwick infrastructure, OAuth, billing, or Postgres exists in this "
    "local kit.",
};

Value matchPage(const ObjectList& list, std::string_view query, int64_t offset, int64_t limit) {
  return objectListValue(pageMaps(searchMaps(list, query), offset, limit));
}

Value matchPage(const Collection& collection, std::string_view query, int64_t offset,
                int64_t limit) {
  return objectListValue(pageOfMatches(collection, query, offset, limit));
}

// The last `limit` objects, newest first; only those are copied.
Value newestFirst(const Collection& collection, int64_t limit) {
  ObjectList newest;
  for (size_t i = collection.size(); i > 0 && static_cast<int64_t>(newest.size()) < limit; --i) {
    newest.push_back(collection.at(i - 1));
  }
  return objectListValue(newest);
}

// The collections the context tools search. With match "any" the words of a
// query are weighed over all of them together, so every list of a context
// (and of a pack) ranks on one scale.
std::vector<const Collection*> contextPool(const State& state) {
  return {&state.records, &state.artifacts, &state.capabilities, &state.actions, &state.triggers};
}

Value rankedList(const WordRanking& ranking, std::vector<WordRanking::Source> sources,
                 int64_t offset, int64_t limit) {
  return objectListValue(rankedPage(ranking, sources, offset, limit));
}

Value relevantContext(const App& app, const Object& args, Match match) {
  std::string query = firstGiven(args, {"task", "q", "query", "text"});
  int64_t limit = argLimit(args, "limit", 12);
  // "offset" pages every list alike; without it each list starts at its first match.
  int64_t offset = readPaging(args).offset;
  const State& state = app.state;
  if (ranksBy(match, query)) {
    WordRanking ranking(contextPool(state), query);
    const Collection& records = state.records;
    auto capabilityRecord = [&](size_t i) {
      return isCapabilityKind(records.keyText(i, TopLevelKey::kKind));
    };
    return Value{
        {"query", query},
        {"records", rankedList(ranking, {{&records, nullptr}}, offset, limit)},
        {"artifacts", rankedList(ranking, {{&state.artifacts, nullptr}}, offset, limit)},
        {"capabilities",
         rankedList(ranking, {{&state.capabilities, nullptr}, {&records, capabilityRecord}}, offset,
                    limit)},
        {"actions", rankedList(ranking, {{&state.actions, nullptr}}, offset, limit)},
        {"triggers", rankedList(ranking, {{&state.triggers, nullptr}}, offset, limit)}};
  }
  return Value{{"query", query},
               {"records", matchPage(state.records, query, offset, limit)},
               {"artifacts", matchPage(state.artifacts, query, offset, limit)},
               {"capabilities", matchPage(capabilityItems(app), query, offset, limit)},
               {"actions", matchPage(state.actions, query, offset, limit)},
               {"triggers", matchPage(state.triggers, query, offset, limit)}};
}

}  // namespace

Result<Value> agentBootstrap(App& app, Object& args) {
  std::string task = argString(args, "task");
  Object contextArgs = {{"task", task}, {"limit", int64_t{8}}};
  Value instructions = Value::array();
  for (const char* text : kInstructions) instructions.push_back(text);
  return Value{{"workspace", app.workspace},
               {"mode", "local-only"},
               {"instructions", std::move(instructions)},
               {"task", task},
               {"actions_enabled", app.actionsEnabled},
               {"relevant_context", relevantContext(app, contextArgs, Match::kAll)}};
}

Result<Value> getBootstrap(App& app, Object& args) { return agentBootstrap(app, args); }

Result<Value> runtimeStatus(App& app, Object& args) {
  const State& state = app.state;
  Value status{{"status", "ok"},
               {"implementation", "sorrel-local"},
               {"version", kStateVersion},
               {"workspace", app.workspace},
               {"root", app.root},
               {"state_path", app.location()},
               {"storage", "sqlite"},
               {"tool_count", int64_t{app.toolCount}},
               {"actions_enabled", app.actionsEnabled},
               {"compat_tools", app.compatTools},
               {"record_count", static_cast<int64_t>(state.records.size())},
               {"artifact_count", static_cast<int64_t>(state.artifacts.size())},
               // Records of kind capability are not counted here.
               {"capability_count", static_cast<int64_t>(state.capabilities.size())},
               {"action_count", static_cast<int64_t>(state.actions.size())},
               {"updated_at", state.updatedAt}};
  // Asked for by the workspace browser, which shows counts per status and kind;
  // without the argument the answer is as it always was.
  if (boolArg(args, "breakdown")) status["breakdown"] = workspaceBreakdown(state);
  return status;
}

Result<Value> getRelevantContext(App& app, Object& args) {
  // Model hosts describe their task in a sentence: under typed tools the
  // context tools rank by default.
  auto match = readMatch(args, app.typedTools ? Match::kAny : Match::kAll);
  if (!match.ok()) return match.status();
  return relevantContext(app, args, *match);
}

Result<Value> getBriefing(App& app, Object& args) {
  int64_t limit = argLimit(args, "limit", 12);
  return Value{{"workspace", app.workspace},
               {"records", newestFirst(app.state.records, limit)},
               {"runs", newestFirst(app.state.runs, limit)},
               {"proposals", newestFirst(app.state.proposals, limit)}};
}

Result<Value> getContextPack(App& app, Object& args) {
  // Model hosts describe their task in a sentence: under typed tools the
  // context tools rank by default.
  auto match = readMatch(args, app.typedTools ? Match::kAny : Match::kAll);
  if (!match.ok()) return match.status();
  // The pack's own lists have a smaller default and do not read "text"; a
  // given "limit" applies to the context lists and the pack's lists alike.
  int64_t limit = argLimit(args, "limit", 10);
  std::string query = firstGiven(args, {"task", "q", "query"});
  const State& state = app.state;
  Value capabilities, actions;
  if (ranksBy(*match, query)) {
    WordRanking ranking(contextPool(state), query);
    capabilities = rankedList(ranking, {{&state.capabilities, nullptr}}, 0, limit);
    actions = rankedList(ranking, {{&state.actions, nullptr}}, 0, limit);
  } else {
    capabilities = matchPage(state.capabilities, query, 0, limit);
    actions = matchPage(state.actions, query, 0, limit);
  }
  return Value{{"context", relevantContext(app, args, *match)},
               {"recent_runs", newestFirst(state.runs, limit)},
               {"capabilities", std::move(capabilities)},
               {"actions", std::move(actions)}};
}

}  // namespace sorrel
