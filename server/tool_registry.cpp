#include "server/tool_registry.h"

#include "actions/action_tools.h"
#include "artifacts/artifact_tools.h"
#include "capabilities/capability_tools.h"
#include "records/record_tools.h"

namespace sorrel {

namespace {

const std::vector<Tool> kCoreTools = {
    {"sorrel.agent_bootstrap",
     "Return local agent bootstrap instructions, current context, and tool guidance.",
     agentBootstrap, Effect::kReads},
    {"sorrel.record_template", "Return a generic Sorrel record template for a requested kind.",
     recordTemplate, Effect::kReads},
    {"sorrel.validate_record", "Validate a record shape without writing it.", validateRecordTool,
     Effect::kReads},
    {"sorrel.audit_slop", "Audit prose for vague, inflated, or unverifiable wording.", auditSlop,
     Effect::kReads},
    {"sorrel.capture_learning",
     "Write a durable local record for evidence, decisions, issues, or handoffs.", captureLearning,
     Effect::kChanges},
    {"runtime_status", "Report local runtime, storage, and permission status.", runtimeStatus,
     Effect::kReads},
    {"get_relevant_context", "Retrieve local records and artifacts relevant to a task.",
     getRelevantContext, Effect::kReads},
    {"get_bootstrap", "Alias for local bootstrap summary.", getBootstrap, Effect::kReads},
    {"get_briefing", "Return a concise local workspace briefing.", getBriefing, Effect::kReads},
    {"get_context_pack", "Return a local context pack for the current task.", getContextPack,
     Effect::kReads},
    {"submit_record", "Submit a generic local record.", submitRecord, Effect::kChanges},
    {"retrieve_records", "Retrieve local records by query, kind, status, scope, or tags.",
     retrieveRecords, Effect::kReads},
    {"get_record", "Fetch one local record by id.", getRecordTool, Effect::kReads},
    {"transition_record", "Change a record status and append transition metadata.",
     transitionRecord, Effect::kChanges},
    {"promote_record", "Promote a draft record to active status.", promoteRecord, Effect::kChanges},
    {"correct_record", "Append a correction to a record and update selected fields.", correctRecord,
     Effect::kChanges},
    {"supersede_record", "Create or link a successor record and mark the prior record superseded.",
     supersedeRecord, Effect::kChanges},
    {"deprecate_record", "Mark a record deprecated with a reason.", deprecateRecord,
     Effect::kChanges},
    {"related_records", "Return records linked to a record or sharing tags.", relatedRecords,
     Effect::kReads},
    {"store_artifact", "Store a local artifact for later recall.", storeArtifact, Effect::kChanges},
    {"search_artifacts", "Search locally stored artifacts, capabilities, actions, and records.",
     searchArtifacts, Effect::kReads},
    {"get_artifact", "Fetch one local artifact by id.", getArtifact, Effect::kReads},
    {"update_artifact", "Update a local artifact.", updateArtifact, Effect::kChanges},
    {"link_artifact", "Link an artifact to another Sorrel object.", linkArtifact, Effect::kChanges},
    {"find_capabilities", "Search local capabilities.", findCapabilities, Effect::kReads},
    {"get_capability", "Fetch one local capability by id.", getCapability, Effect::kReads},
    {"draft_capability", "Create a draft local capability.", draftCapability, Effect::kChanges},
    {"validate_capability", "Validate a capability shape without promoting it.",
     validateCapabilityTool, Effect::kReads},
    {"refine_capability", "Patch a capability and preserve a version snapshot.", refineCapability,
     Effect::kChanges},
    {"promote_capability",
     "Promote a capability when evidence or explicit authorization is supplied.", promoteCapability,
     Effect::kChanges},
    {"deprecate_capability", "Deprecate a capability.", deprecateCapability, Effect::kChanges},
    {"supersede_capability", "Supersede a capability with a replacement.", supersedeCapability,
     Effect::kChanges},
    {"list_actions", "List local executable/manual actions.", listActions, Effect::kReads},
    {"get_action", "Fetch a local action definition by id.", getAction, Effect::kReads},
    {"create_action", "Create a local action definition.", createAction, Effect::kChanges},
    {"validate_action", "Validate a local action definition.", validateActionTool, Effect::kReads},
    {"run_action", "Run a registered local action when execution policy allows it.", runAction,
     Effect::kRunsProcesses},
    {"run_capability", "Run an active or explicitly authorized local capability.", runCapability,
     Effect::kRunsProcesses},
    {"start_capability_run", "Start a local capability run.", startAbilityRun, Effect::kChanges},
    {"record_run_step", "Append a step to a local capability run.", recordRunStep,
     Effect::kChanges},
    {"complete_capability_run", "Complete a local capability run.", completeRun, Effect::kChanges},
    {"list_runs", "List local capability/action runs.", listRuns, Effect::kReads},
    {"get_run", "Fetch one local run by id.", getRun, Effect::kReads},
    {"govern_record", "Check one record for validity and vague wording.", governRecord,
     Effect::kReads},
    {"govern_capability", "Check one capability for validity, risk, and evidence gaps.",
     governCapability, Effect::kReads},
    {"govern_workspace", "Check the local workspace for obvious record and definition gaps.",
     governWorkspace, Effect::kReads},
};

const std::vector<Tool> kCompatAliases = {
    {"find_or_create_capability", "Compatibility alias for finding or drafting a capability.",
     findOrCreateCapability, Effect::kChanges},
    {"sorrel.find_or_create_capability",
     "Compatibility alias for finding or drafting a capability.", findOrCreateCapability,
     Effect::kChanges},
    {"sorrel.approve_capability", "Compatibility alias for promoting a capability.",
     promoteCapability, Effect::kChanges},
    {"find_abilities", "Compatibility alias for find_capabilities.", findCapabilities,
     Effect::kReads},
    {"get_ability", "Compatibility alias for get_capability.", getCapability, Effect::kReads},
    {"find_actions", "Compatibility alias for list_actions.", listActions, Effect::kReads},
    {"list_triggers", "Compatibility alias for list_actions.", listActions, Effect::kReads},
    {"describe_trigger", "Compatibility alias for get_action.", getAction, Effect::kReads},
    {"run_trigger", "Compatibility alias for run_action.", runAction, Effect::kRunsProcesses},
    {"start_ability_run", "Compatibility alias for start_capability_run.", startAbilityRun,
     Effect::kChanges},
    {"complete_run", "Compatibility alias for complete_capability_run.", completeRun,
     Effect::kChanges},
};

}  // namespace

const std::vector<Tool>& tools(bool compatTools) {
  static const std::vector<Tool> withAliases = [] {
    std::vector<Tool> all = kCoreTools;
    all.insert(all.end(), kCompatAliases.begin(), kCompatAliases.end());
    return all;
  }();
  return compatTools ? withAliases : kCoreTools;
}

Value toolList(const App& app) {
  Value list = Value::array();
  for (const Tool& tool : tools(app.compatTools)) {
    list.push_back(
        {{"description", tool.description},
         {"inputSchema",
          {{"additionalProperties", true}, {"properties", Value::object()}, {"type", "object"}}},
         {"name", tool.name}});
  }
  return list;
}

Result<Value> callTool(App& app, std::string_view name, Object* args) {
  Object empty = emptyObject();
  Object& arguments = args != nullptr ? *args : empty;
  for (const Tool& tool : tools(app.compatTools)) {
    if (name != tool.name) continue;
    bool changes = tool.effect == Effect::kChanges;
    Status s = app.beginCall(changes);
    if (!s.ok()) return Error{s.message()};
    Result<Value> result = [&]() -> Result<Value> {
      try {
        return tool.handler(app, arguments);
      } catch (...) {
        // Out of memory half-way: nothing of the call is committed (memory
        // keeps a change for the next save, as after a failed save), and the
        // write lock is released.
        app.endCall();
        throw;
      }
    }();
    // One commit for the whole call. A handler that failed has changed no
    // collection, but a version snapshot it made is kept.
    if (changes && (result.ok() || app.hasPendingSnapshots())) {
      Status saved = app.save();
      if (!saved.ok() && result.ok()) result = Error{saved.message()};
    }
    app.endCall();
    return result;
  }
  return fail("unknown tool: " + std::string(name));
}

Result<std::unique_ptr<App>> newApp(std::string root, std::string workspace, Settings settings,
                                    std::string databaseURL) {
  settleLocation(root, workspace);
  int count = static_cast<int>(tools(settings.compatTools).size());
  auto app = std::make_unique<App>(std::move(root), std::move(workspace), settings, count);
  app->databaseURL = std::move(databaseURL);
  Status s = app->open();
  if (!s.ok()) return Error{s.message()};
  return app;
}

}  // namespace sorrel
