/*
 * Maps a tool name to the function that carries it out. Two constant tables pair names with
 * handlers, and tools() picks either the core table or the core table followed by the aliases.
 * Both the listing and the dispatch go through tools() with the same app.compatTools flag, so the
 * names a client is shown are the names it can call. A call scans the chosen list in order and
 * hands the caller's own argument object to the first match; the handler's result or error goes
 * back unaltered.
 */
#include "protocol/tool_registry.h"

#include "actions/action_tools.h"
#include "artifacts/artifact_tools.h"
#include "capabilities/capability_tools.h"
#include "protocol/tool_count.h"
#include "records/record_tools.h"

namespace sorrel {

namespace {

// Order matters twice: clients see the tools in this order, and a repeated name would leave the
// later entry unreachable because dispatch stops at the first match. The number of entries must
// agree with the tool count that runtime_status reports, which the tests expect to be 46, or 57
// with the aliases.
const std::vector<Tool> kCoreTools = {
    {"sorrel.agent_bootstrap",
     "Return local agent bootstrap instructions, current context, and tool guidance.",
     agentBootstrap},
    {"sorrel.record_template", "Return a generic Sorrel record template for a requested kind.",
     recordTemplate},
    {"sorrel.validate_record", "Validate a record shape without writing it.", validateRecordTool},
    {"sorrel.audit_slop", "Audit prose for vague, inflated, or unverifiable wording.", auditSlop},
    {"sorrel.capture_learning",
     "Write a durable local record for evidence, decisions, issues, or handoffs.", captureLearning},
    {"runtime_status", "Report local runtime, storage, and permission status.", runtimeStatus},
    {"get_relevant_context", "Retrieve local records and artifacts relevant to a task.",
     getRelevantContext},
    {"get_bootstrap", "Alias for local bootstrap summary.", getBootstrap},
    {"get_briefing", "Return a concise local workspace briefing.", getBriefing},
    {"get_context_pack", "Return a local context pack for the current task.", getContextPack},
    {"submit_record", "Submit a generic local record.", submitRecord},
    {"retrieve_records", "Retrieve local records by query, kind, status, scope, or tags.",
     retrieveRecords},
    {"get_record", "Fetch one local record by id.", getRecordTool},
    {"transition_record", "Change a record status and append transition metadata.",
     transitionRecord},
    {"promote_record", "Promote a draft record to active status.", promoteRecord},
    {"correct_record", "Append a correction to a record and update selected fields.",
     correctRecord},
    {"supersede_record", "Create or link a successor record and mark the prior record superseded.",
     supersedeRecord},
    {"deprecate_record", "Mark a record deprecated with a reason.", deprecateRecord},
    {"related_records", "Return records linked to a record or sharing tags.", relatedRecords},
    {"store_artifact", "Store a local artifact for later recall.", storeArtifact},
    {"search_artifacts", "Search locally stored artifacts, capabilities, actions, and records.",
     searchArtifacts},
    {"get_artifact", "Fetch one local artifact by id.", getArtifact},
    {"update_artifact", "Update a local artifact.", updateArtifact},
    {"link_artifact", "Link an artifact to another Sorrel object.", linkArtifact},
    {"find_capabilities", "Search local capabilities.", findCapabilities},
    {"get_capability", "Fetch one local capability by id.", getCapability},
    {"draft_capability", "Create a draft local capability.", draftCapability},
    {"validate_capability", "Validate a capability shape without promoting it.",
     validateCapabilityTool},
    {"refine_capability", "Patch a capability and preserve a version snapshot.", refineCapability},
    {"promote_capability",
     "Promote a capability when evidence or explicit authorization is supplied.",
     promoteCapability},
    {"deprecate_capability", "Deprecate a capability.", deprecateCapability},
    {"supersede_capability", "Supersede a capability with a replacement.", supersedeCapability},
    {"list_actions", "List local executable/manual actions.", listActions},
    {"get_action", "Fetch a local action definition by id.", getAction},
    {"create_action", "Create a local action definition.", createAction},
    {"validate_action", "Validate a local action definition.", validateActionTool},
    {"run_action", "Run a registered local action when execution policy allows it.", runAction},
    {"run_capability", "Run an active or explicitly authorized local capability.", runCapability},
    {"start_capability_run", "Start a local capability run.", startAbilityRun},
    {"record_run_step", "Append a step to a local capability run.", recordRunStep},
    {"complete_capability_run", "Complete a local capability run.", completeRun},
    {"list_runs", "List local capability/action runs.", listRuns},
    {"get_run", "Fetch one local run by id.", getRun},
    {"govern_record", "Check one record for validity and vague wording.", governRecord},
    {"govern_capability", "Check one capability for validity, risk, and evidence gaps.",
     governCapability},
    {"govern_workspace", "Check the local workspace for obvious record and definition gaps.",
     governWorkspace},
};

// A handler is not told the tool name, so an alias answers exactly as the tool whose handler it
// shares: list_triggers and find_actions both give what list_actions gives. findOrCreateCapability
// has no entry in the core table, so this registry reaches it only while compatibility tools are
// on.
const std::vector<Tool> kCompatAliases = {
    {"find_or_create_capability", "Compatibility alias for finding or drafting a capability.",
     findOrCreateCapability},
    {"sorrel.find_or_create_capability",
     "Compatibility alias for finding or drafting a capability.", findOrCreateCapability},
    {"sorrel.approve_capability", "Compatibility alias for promoting a capability.",
     promoteCapability},
    {"find_abilities", "Compatibility alias for find_capabilities.", findCapabilities},
    {"get_ability", "Compatibility alias for get_capability.", getCapability},
    {"find_actions", "Compatibility alias for list_actions.", listActions},
    {"list_triggers", "Compatibility alias for list_actions.", listActions},
    {"describe_trigger", "Compatibility alias for get_action.", getAction},
    {"run_trigger", "Compatibility alias for run_action.", runAction},
    {"start_ability_run", "Compatibility alias for start_capability_run.", startAbilityRun},
    {"complete_run", "Compatibility alias for complete_capability_run.", completeRun},
};

}  // namespace

// The reference points to storage that lives until the program ends, so callers can loop over it
// without copying the table.
const std::vector<Tool>& tools(bool compatTools) {
  // Built once, on the first call, even when that call asks for the core table; concurrent first
  // calls wait for it. The copy is never refreshed, so tools() must not run from another file's
  // static initializer, where kCoreTools might still be empty.
  static const std::vector<Tool> withAliases = [] {
    std::vector<Tool> all = kCoreTools;
    // Aliases go last, so the core tools keep positions 0 to 45 in both lists and the first alias
    // lands at 46.
    all.insert(all.end(), kCompatAliases.begin(), kCompatAliases.end());
    return all;
  }();
  return compatTools ? withAliases : kCoreTools;
}

Value toolList(const App& app) {
  Value list = Value::array();
  for (const Tool& tool : tools(app.compatTools)) {
    // Each tool gets the same open schema, with no named properties and any extra ones permitted.
    // A client learns nothing here about required arguments; checking them is left to the handler.
    list.push_back(
        {{"description", tool.description},
         {"inputSchema",
          {{"additionalProperties", true}, {"properties", Value::object()}, {"type", "object"}}},
         {"name", tool.name}});
  }
  return list;
}

Result<Value> callTool(App& app, std::string_view name, Object* args) {
  // Stands in for absent arguments, so handlers can take a reference without a null test. It lives
  // on this frame, so a handler must not keep a reference to it after returning.
  Object empty = emptyObject();
  // Given arguments are passed on without a copy, so whatever a handler writes into them is seen
  // by the caller.
  Object& arguments = args != nullptr ? *args : empty;
  // With compatibility tools off, an alias such as get_ability is not in this list and ends in the
  // same error as a misspelt name.
  for (const Tool& tool : tools(app.compatTools)) {
    if (name == tool.name) return tool.handler(app, arguments);
  }
  return fail("unknown tool: " + std::string(name));
}

}  // namespace sorrel
