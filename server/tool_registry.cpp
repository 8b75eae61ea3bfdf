/*
 * Maps tool names to handlers, describes the tools to clients, and wraps each call in one begin,
 * handle, commit and end sequence. Two constant tables feed everything here: tools() picks the
 * core rows alone or the core rows followed by the aliases, and listing, lookup, dispatch and the
 * App's tool count all go through it. A call takes its row's effect to decide whether the App
 * begins it as a changing call and whether it is saved afterwards. The App itself is built in two
 * steps, construction and then open, so that a caller can have the first without the second.
 */
#include "server/tool_registry.h"

#include "actions/action_schemas.h"
#include "actions/action_tools.h"
#include "artifacts/artifact_schemas.h"
#include "artifacts/artifact_tools.h"
#include "capabilities/capability_schemas.h"
#include "capabilities/capability_tools.h"
#include "records/record_schemas.h"
#include "records/record_tools.h"

namespace sorrel {

namespace {

// A row's effect must match what its handler does: callTool saves after a handler only for
// kChanges, so a handler that changes collections under kReads would get no commit from there. Row
// order is the listing order. The schema pointer must not be null, because typed listing and typed
// calls dereference it.
const std::vector<Tool> kCoreTools = {
    {"sorrel.agent_bootstrap",
     "Return local agent bootstrap instructions, current context, and tool guidance.",
     agentBootstrap, Effect::kReads, &kAgentBootstrapSchema},
    {"sorrel.record_template", "Return a generic Sorrel record template for a requested kind.",
     recordTemplate, Effect::kReads, &kRecordTemplateSchema},
    {"sorrel.validate_record", "Validate a record shape without writing it.", validateRecordTool,
     Effect::kReads, &kValidateRecordSchema},
    {"sorrel.audit_slop", "Audit prose for vague, inflated, or unverifiable wording.", auditSlop,
     Effect::kReads, &kAuditSlopSchema},
    {"sorrel.capture_learning",
     "Write a durable local record for evidence, decisions, issues, or handoffs.", captureLearning,
     Effect::kChanges, &kCaptureLearningSchema},
    {"runtime_status", "Report local runtime, storage, and permission status.", runtimeStatus,
     Effect::kReads, &kRuntimeStatusSchema},
    {"get_relevant_context", "Retrieve local records and artifacts relevant to a task.",
     getRelevantContext, Effect::kReads, &kGetRelevantContextSchema},
    {"get_bootstrap", "Alias for local bootstrap summary.", getBootstrap, Effect::kReads,
     &kGetBootstrapSchema},
    {"get_briefing", "Return a concise local workspace briefing.", getBriefing, Effect::kReads,
     &kGetBriefingSchema},
    {"get_context_pack", "Return a local context pack for the current task.", getContextPack,
     Effect::kReads, &kGetContextPackSchema},
    {"submit_record", "Submit a generic local record.", submitRecord, Effect::kChanges,
     &kSubmitRecordSchema},
    {"retrieve_records", "Retrieve local records by query, kind, status, scope, or tags.",
     retrieveRecords, Effect::kReads, &kRetrieveRecordsSchema},
    {"get_record", "Fetch one local record by id.", getRecordTool, Effect::kReads,
     &kGetRecordSchema},
    {"transition_record", "Change a record status and append transition metadata.",
     transitionRecord, Effect::kChanges, &kTransitionRecordSchema},
    {"promote_record", "Promote a draft record to active status.", promoteRecord, Effect::kChanges,
     &kPromoteRecordSchema},
    {"correct_record", "Append a correction to a record and update selected fields.", correctRecord,
     Effect::kChanges, &kCorrectRecordSchema},
    {"supersede_record", "Create or link a successor record and mark the prior record superseded.",
     supersedeRecord, Effect::kChanges, &kSupersedeRecordSchema},
    {"deprecate_record", "Mark a record deprecated with a reason.", deprecateRecord,
     Effect::kChanges, &kDeprecateRecordSchema},
    {"related_records", "Return records linked to a record or sharing tags.", relatedRecords,
     Effect::kReads, &kRelatedRecordsSchema},
    {"store_artifact", "Store a local artifact for later recall.", storeArtifact, Effect::kChanges,
     &kStoreArtifactSchema},
    {"search_artifacts", "Search locally stored artifacts, capabilities, actions, and records.",
     searchArtifacts, Effect::kReads, &kSearchArtifactsSchema},
    {"get_artifact", "Fetch one local artifact by id.", getArtifact, Effect::kReads,
     &kGetArtifactSchema},
    {"update_artifact", "Update a local artifact.", updateArtifact, Effect::kChanges,
     &kUpdateArtifactSchema},
    {"link_artifact", "Link an artifact to another Sorrel object.", linkArtifact, Effect::kChanges,
     &kLinkArtifactSchema},
    {"find_capabilities", "Search local capabilities.", findCapabilities, Effect::kReads,
     &kFindCapabilitiesSchema},
    {"get_capability", "Fetch one local capability by id.", getCapability, Effect::kReads,
     &kGetCapabilitySchema},
    {"draft_capability", "Create a draft local capability.", draftCapability, Effect::kChanges,
     &kDraftCapabilitySchema},
    {"validate_capability", "Validate a capability shape without promoting it.",
     validateCapabilityTool, Effect::kReads, &kValidateCapabilitySchema},
    {"refine_capability", "Patch a capability and preserve a version snapshot.", refineCapability,
     Effect::kChanges, &kRefineCapabilitySchema},
    {"promote_capability",
     "Promote a capability when evidence or explicit authorization is supplied.", promoteCapability,
     Effect::kChanges, &kPromoteCapabilitySchema},
    {"deprecate_capability", "Deprecate a capability.", deprecateCapability, Effect::kChanges,
     &kDeprecateCapabilitySchema},
    {"supersede_capability", "Supersede a capability with a replacement.", supersedeCapability,
     Effect::kChanges, &kSupersedeCapabilitySchema},
    {"list_actions", "List local executable/manual actions.", listActions, Effect::kReads,
     &kListActionsSchema},
    {"get_action", "Fetch a local action definition by id.", getAction, Effect::kReads,
     &kGetActionSchema},
    {"create_action", "Create a local action definition.", createAction, Effect::kChanges,
     &kCreateActionSchema},
    {"validate_action", "Validate a local action definition.", validateActionTool, Effect::kReads,
     &kValidateActionSchema},
    {"run_action", "Run a registered local action when execution policy allows it.", runAction,
     Effect::kRunsProcesses, &kRunActionSchema},
    {"run_capability", "Run an active or explicitly authorized local capability.", runCapability,
     Effect::kRunsProcesses, &kRunCapabilitySchema},
    {"start_capability_run", "Start a local capability run.", startAbilityRun, Effect::kChanges,
     &kStartCapabilityRunSchema},
    {"record_run_step", "Append a step to a local capability run.", recordRunStep, Effect::kChanges,
     &kRecordRunStepSchema},
    {"complete_capability_run", "Complete a local capability run.", completeRun, Effect::kChanges,
     &kCompleteCapabilityRunSchema},
    {"list_runs", "List local capability/action runs.", listRuns, Effect::kReads, &kListRunsSchema},
    {"get_run", "Fetch one local run by id.", getRun, Effect::kReads, &kGetRunSchema},
    {"govern_record", "Check one record for validity and vague wording.", governRecord,
     Effect::kReads, &kGovernRecordSchema},
    {"govern_capability", "Check one capability for validity, risk, and evidence gaps.",
     governCapability, Effect::kReads, &kGovernCapabilitySchema},
    {"govern_workspace", "Check the local workspace for obvious record and definition gaps.",
     governWorkspace, Effect::kReads, &kGovernWorkspaceSchema},
};

// An alias is a full row of its own, not a redirect, so handler, effect and schema are repeated
// and have to be kept equal to those of the tool it stands for. For example, run_trigger repeats
// runAction with kRunsProcesses from run_action. The two find_or_create_capability rows have no
// core row; they share a handler with each other.
const std::vector<Tool> kCompatAliases = {
    {"find_or_create_capability", "Compatibility alias for finding or drafting a capability.",
     findOrCreateCapability, Effect::kChanges, &kFindOrCreateCapabilitySchema},
    {"sorrel.find_or_create_capability",
     "Compatibility alias for finding or drafting a capability.", findOrCreateCapability,
     Effect::kChanges, &kFindOrCreateCapabilitySchema},
    {"sorrel.approve_capability", "Compatibility alias for promoting a capability.",
     promoteCapability, Effect::kChanges, &kPromoteCapabilitySchema},
    {"find_abilities", "Compatibility alias for find_capabilities.", findCapabilities,
     Effect::kReads, &kFindCapabilitiesSchema},
    {"get_ability", "Compatibility alias for get_capability.", getCapability, Effect::kReads,
     &kGetCapabilitySchema},
    {"find_actions", "Compatibility alias for list_actions.", listActions, Effect::kReads,
     &kListActionsSchema},
    {"list_triggers", "Compatibility alias for list_actions.", listActions, Effect::kReads,
     &kListActionsSchema},
    {"describe_trigger", "Compatibility alias for get_action.", getAction, Effect::kReads,
     &kGetActionSchema},
    {"run_trigger", "Compatibility alias for run_action.", runAction, Effect::kRunsProcesses,
     &kRunActionSchema},
    {"start_ability_run", "Compatibility alias for start_capability_run.", startAbilityRun,
     Effect::kChanges, &kStartCapabilityRunSchema},
    {"complete_run", "Compatibility alias for complete_capability_run.", completeRun,
     Effect::kChanges, &kCompleteCapabilityRunSchema},
};

}  // namespace

// Returns a reference to one of two vectors that last as long as the program, so callers may keep
// pointers to rows. It must not run during the static initialization of another source file: the
// tables might not be constructed yet, and the joined copy is made only once.
const std::vector<Tool>& tools(bool compatTools) {
  // Built on the first call, whichever table that call asks for; the language makes this
  // initialization safe when several threads arrive together.
  static const std::vector<Tool> withAliases = [] {
    std::vector<Tool> all = kCoreTools;
    // Aliases go after the core rows. toolList relies on this to tell them apart by index, and a
    // search from the front meets a core tool before an alias.
    all.insert(all.end(), kCompatAliases.begin(), kCompatAliases.end());
    return all;
  }();
  return compatTools ? withAliases : kCoreTools;
}

const Tool* findTool(bool compatTools, std::string_view name) {
  for (const Tool& tool : tools(compatTools)) {
    // The comparison covers length and case, so "Get_Record" does not find get_record.
    if (name == tool.name) return &tool;
  }
  return nullptr;
}

namespace {

// A descriptor for model hosts: the arguments typed and described, a title,
// and MCP's hints about what a call does. A tool that only reads changes
// nothing, so it is idempotent and never destructive.
Value typedDescriptor(const Tool& tool, bool alias) {
  const ToolSchema& schema = *tool.schema;
  // kRunsProcesses counts as not read-only, so such a tool's destructive and idempotent hints come
  // from its schema, just as for kChanges.
  bool readOnly = tool.effect == Effect::kReads;
  std::string title = schema.title;
  // An alias shares its schema, and so its title, with the tool it stands for. The suffix goes on
  // a local copy, which leaves the shared title alone and lets a host tell the two entries apart.
  if (alias) title += " (compatibility alias)";
  return {{"annotations",
           {{"destructiveHint", !readOnly && schema.destructive},
            {"idempotentHint", readOnly || schema.idempotent},
            {"openWorldHint", schema.openWorld},
            {"readOnlyHint", readOnly}}},
          {"description", tool.description},
          {"inputSchema", inputSchema(schema.arguments)},
          {"name", tool.name},
          {"title", std::move(title)}};
}

}  // namespace

Value toolList(const App& app) {
  Value list = Value::array();
  const std::vector<Tool>& all = tools(app.compatTools);
  for (size_t i = 0; i < all.size(); ++i) {
    const Tool& tool = all[i];
    if (app.typedTools) {
      // With 46 core rows, indexes 0 to 45 are core tools and 46 to 56 are aliases. Without
      // compatibility tools the index stops at 45, so no entry is marked as an alias.
      list.push_back(typedDescriptor(tool, i >= kCoreTools.size()));
      continue;
    }
    // The untyped form names no arguments and accepts additional ones, so the handler is left to
    // judge what it receives.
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
  // Binds to the caller's object when there is one, so decoding and the handler work on that
  // object and the caller sees their edits. The local empty object stands in for a null pointer.
  Object& arguments = args != nullptr ? *args : empty;
  // Searches the same table that toolList shows, so an alias cannot be called while compatibility
  // tools are off.
  for (const Tool& tool : tools(app.compatTools)) {
    if (name != tool.name) continue;
    // Hosts that cannot send typed values send lists and objects as JSON text.
    if (app.typedTools) decodeTextArguments(tool.schema->arguments, arguments);
    // False for kRunsProcesses too: run_action begins without the write lock and gets no save
    // below, because its steps commit for themselves.
    bool changes = tool.effect == Effect::kChanges;
    Status s = app.beginCall(changes);
    // A failed begin ends the call before the handler runs, and endCall is not called for it.
    if (!s.ok()) return Error{s.message()};
    // The lambda runs at once; it lets the result be initialized from inside the try block.
    Result<Value> result = [&]() -> Result<Value> {
      try {
        return tool.handler(app, arguments);
      } catch (...) {
        // Out of memory half-way: nothing of the call is committed (memory
        // keeps a change for the next save, as after a failed save), and the
        // write lock is released.
        app.endCall();
        // Rethrowing skips the save below and passes the original exception to the caller.
        throw;
      }
    }();
    // One commit for the whole call. A handler that failed has changed no
    // collection, but a version snapshot it made is kept.
    if (changes && (result.ok() || app.hasPendingSnapshots())) {
      // Must come before endCall, so that the commit happens while the write lock is still held.
      Status saved = app.save();
      // A save error replaces only a success. When the handler failed and just its snapshots are
      // being saved, the caller still gets the handler's own error.
      if (!saved.ok() && result.ok()) result = Error{saved.message()};
    }
    app.endCall();
    return result;
  }
  // Reached without beginCall having run, so an unknown name takes no lock and needs no endCall.
  return fail("unknown tool: " + std::string(name));
}

std::unique_ptr<App> unopenedApp(std::string root, std::string workspace, Settings settings,
                                 std::string databaseURL) {
  // Has to come before the moves below, which hand the settled strings to the App.
  settleLocation(root, workspace);
  // Either 46 or 57, so the count the App is given agrees with what toolList returns under the
  // same settings.
  int count = static_cast<int>(tools(settings.compatTools).size());
  auto app = std::make_unique<App>(std::move(root), std::move(workspace), settings, count);
  // Set here, before anyone can call open() on the App.
  app->databaseURL = std::move(databaseURL);
  return app;
}

Result<std::unique_ptr<App>> newApp(std::string root, std::string workspace, Settings settings,
                                    std::string databaseURL) {
  auto app = unopenedApp(std::move(root), std::move(workspace), settings, std::move(databaseURL));
  Status s = app->open();
  // On failure the App is destroyed on return, and only the message of the error reaches the
  // caller.
  if (!s.ok()) return Error{s.message()};
  return app;
}

}  // namespace sorrel
