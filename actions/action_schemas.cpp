/*
 * Builds the argument descriptions for the action and run tools as constant objects. Small helper
 * functions and shared arguments come first, and the schemas are assembled from them. Objects at
 * namespace scope in one source file are initialized in the order they are defined, so the shared
 * arguments must stay above the schemas that copy them. The texts repeat defaults and limits that
 * the handlers apply, so both have to change together.
 */
#include "actions/action_schemas.h"

namespace sorrel {

namespace {

// The keys the system gives a meaning to; every other key is kept as well.
std::vector<Argument> definitionFields() {
  // Used twice by the create schema, inside the action object and at the top level. The fallbacks
  // described for title and body are the ones createAction applies, and the 120 and 600 seconds
  // are the constants used when an action is run.
  return {
      text("id", "identifier to store it under; a new one when missing"),
      text("name", "name; the action is also found by it"),
      text("title", "title (default the name or identifier)"),
      text("body", "description (default the description, summary or title)"),
      text("description", "description; stands in for body"),
      text("summary", "short text; stands in for body"),
      oneOf("type", "manual hands back instructions; command and script start a program",
            {"manual", "command", "script"}),
      text("command", "the program to start, found in PATH; required for command actions"),
      textList("args", "the program's arguments"),
      text("script", "text fed to the program's standard input (sh -s when no command is given)"),
      text("cwd", "working directory of the program"),
      integer("timeout_seconds", "time limit of one run, 1 to 600 seconds (default 120)"),
      text("instructions", "what a manual action hands back"),
  };
}

// What validation examines; other keys are allowed and ignored.
std::vector<Argument> validatedFields() {
  // Shorter than the list for creating, because validateAction reads only these keys.
  return {
      text("id", "identifier; id, name or title is required"),
      text("name", "name; id, name or title is required"),
      text("title", "title; id, name or title is required"),
      text("type", "manual, command or script (default manual)"),
      text("command", "the program; required for command actions"),
      text("script", "the script; a script action needs a script or a command"),
  };
}

// Describes how the handlers choose their source: {"action":{},"title":"T"} uses the outer title,
// because the inner object has no keys.
const char kWholeAction[] =
    "the action as one object; when it has keys, the other arguments are ignored";

// Shared by both list tools. In listActions the total is added only when paging was requested.
const Argument kOffset =
    integer("offset", "skip this many matches, to page; the result then also gives the total");

// The run step and run completion schemas share this pair, with run_id named first and id as the
// alternative.
const Argument kRunID = text("run_id", "identifier of the run");
const Argument kRunIDAlternative = text("id", "identifier of the run, when run_id is not given");

}  // namespace

// The three search arguments stand in the order in which listActions tries them, so q wins over
// query and query over task. The default of 40 is the one passed to argLimit there.
const ToolSchema kListActionsSchema = {
    "List actions",
    {text("q", "search words; every one must occur in what is found"),
     text("query", "search words, used when q is not given"),
     text("task", "search words, used when q and query are not given"),
     integer("limit", "at most this many actions (default 40, at most 200)"), kOffset},
};

// The lookup accepts an id or a name under either key, and an empty id lets action_id be used.
const ToolSchema kGetActionSchema = {
    "Get action",
    {text("id", "identifier of the action, or its name"),
     text("action_id", "identifier of the action, when id is not given")},
};

// The same fields are offered nested and flat because createAction accepts both forms.
const ToolSchema kCreateActionSchema = {
    "Create action",
    joined({{object("action", kWholeAction, definitionFields())}, definitionFields()}),
};

// Follows the same nested and flat pattern as the create schema, so an action can be checked in
// the form in which it will be created.
const ToolSchema kValidateActionSchema = {
    "Validate action",
    joined({{object("action", kWholeAction, validatedFields())}, validatedFields()}),
};

// Marked as destructive and open-world because it can start a local program with any effect. It is
// not idempotent, since each successful call adds another receipt. The key order is the one
// runAction uses.
const ToolSchema kRunActionSchema = {
    "Run action",
    {text("id", "identifier of the action, or its name"),
     text("action_id", "identifier of the action, when id is not given"),
     text("name", "name of the action, when id and action_id are not given"),
     object("input", "values for the program, each as a SORREL_INPUT_<KEY> variable")},
    /*destructive=*/true,
    /*idempotent=*/false,
    /*openWorld=*/true,
};

// Carries the same three flags as run_action. The key allow_draft_run is offered both at the top
// level and inside authorization, while allow_testing exists only inside authorization.
const ToolSchema kRunCapabilitySchema = {
    "Run capability",
    {text("id", "identifier of the capability, or its name"),
     text("capability_id", "identifier of the capability, when id is not given"),
     text("name", "name of the capability, when id and capability_id are not given"),
     boolean("allow_draft_run", "allow running a capability that is not active"),
     object("authorization", "an explicit authorization to run a capability that is not active",
            {boolean("allow_draft_run", "allow running a draft capability"),
             boolean("allow_testing", "allow running a capability in testing")}),
     object("input", "values handed to every action, each as a SORREL_INPUT_<KEY> variable")},
    /*destructive=*/true,
    /*idempotent=*/false,
    /*openWorld=*/true,
};

// Three keys can name the capability, and the descriptions give their order. No flags are written,
// so the defaults of ToolSchema apply.
const ToolSchema kStartCapabilityRunSchema = {
    "Start capability run",
    {text("capability_id", "identifier of the capability the run is for (not looked up)"),
     text("ability_id", "identifier of the capability, when capability_id is not given"),
     text("id", "identifier of the capability, when capability_id and ability_id are not given"),
     text("title", "title of the run (default Capability run: and the capability)"),
     object("input", "the run's input values, kept with the run")},
};

const ToolSchema kRecordRunStepSchema = {
    "Record run step",
    {kRunID, kRunIDAlternative, text("label", "what the step did (default step)"),
     object("payload", "the step's data, kept with the step")},
};

// The flags are given by position, so destructive has to be written out to reach idempotent. The
// third flag keeps its default.
const ToolSchema kCompleteCapabilityRunSchema = {
    "Complete capability run",
    {kRunID, kRunIDAlternative,
     text("status", "the run's final status, any text (default completed)"),
     object("output", "the run's output, kept with the run")},
    /*destructive=*/false,
    /*idempotent=*/true,
};

// The value action_receipt is the kind that runAction writes on its receipts.
const ToolSchema kListRunsSchema = {
    "List runs",
    {text("kind", "action_receipt lists the receipts of single action runs instead"),
     text("q", "search words; every one must occur in what is found"),
     text("query", "search words, used when q is not given"),
     text("task", "search words, used when q and query are not given"),
     text("status", "keep runs with this status (ignoring case)"),
     integer("limit", "at most this many runs (default 40, at most 200)"), kOffset},
};

// Here id is named first and run_id is the alternative, the reverse of the shared pair, so the two
// arguments are written out.
const ToolSchema kGetRunSchema = {
    "Get run",
    {text("id", "identifier of the run"),
     text("run_id", "identifier of the run, when id is not given")},
};

}  // namespace sorrel
