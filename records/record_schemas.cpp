/*
 * Builds the constants that describe each record tool's arguments: a title, an argument list and,
 * for one tool, a destructive mark. Shared arguments and field lists are built first and reused by
 * the schemas, so they must stay above their users. The descriptions repeat in prose what the
 * handlers do, such as defaults, caps and the order in which alternative names are read, so a
 * change to a handler's behaviour has to be carried over here as well.
 */
#include "records/record_schemas.h"

namespace sorrel {

namespace {

// Neither identifier argument is marked required, because either one alone is enough.
const Argument kRecordID = text("id", "identifier of the record");
const Argument kRecordIDAlternative =
    text("record_id", "identifier of the record, when id is not given");

// These are the same six lower-case words that validateRecord's status finding lists; a status
// added to one has to be added to the other.
Argument recordStatus(const char* description) {
  return oneOf("status", description,
               {"draft", "active", "accepted", "resolved", "superseded", "deprecated"});
}

// The keys a written record is given; every other key is stored too.
std::vector<Argument> recordFields(const char* kindDescription, const char* statusDescription) {
  // Only the descriptions of kind and status vary between callers. Title is not wrapped in
  // required() although a record needs it: the same fields may arrive inside the "record" object
  // instead, and a required top-level title would rule that form out.
  return {
      text("id", "identifier to store the record under; a new one when missing"),
      text("kind", kindDescription),
      recordStatus(statusDescription),
      text("title", "short title; required"),
      text("body", "the record's text; body or summary is required"),
      text("summary", "short text that stands in for body"),
      text("scope", "free scope text (default workspace: and the workspace name)"),
      textList("tags", "labels; records that share a tag are related"),
      object("metadata", "free structured data kept with the record"),
      text("created_at", "creation time to keep, RFC 3339 (default now)"),
  };
}

// Has the same keys as kCapturedFields; only the stated defaults differ, note and draft here
// against evidence and active there.
const std::vector<Argument> kSubmittedFields =
    recordFields("category, such as evidence, decision, issue, handoff or note (default note)",
                 "lifecycle status (default draft)");

const std::vector<Argument> kCapturedFields =
    recordFields("category: evidence, decision, issue, handoff or another (default evidence)",
                 "lifecycle status (default active)");

// What validation examines; other keys are allowed and ignored.
const std::vector<Argument> kValidatedFields = {
    text("kind", "category; required"),
    text("title", "short title; required"),
    text("body", "the record's text; body or summary is required"),
    text("summary", "short text that stands in for body"),
    text("status", "draft, active, accepted, resolved, superseded or deprecated (may be missing)"),
};

// The list is taken by value and then moved on, so the shared constants passed in are copied and
// stay intact for their second use at the top level.
Argument recordObject(const char* description, std::vector<Argument> fields) {
  return object("record", description, std::move(fields));
}

// The condition "when it has keys" matters: an empty record object falls back to the other
// arguments.
const char kWholeRecord[] =
    "the record as one object; when it has keys, the other arguments are ignored";

// Search words, read from the first of these that is given.
std::vector<Argument> searchWordsFromTask() {
  // The order of the list is the reading order, task before q, query and text, and has to agree
  // with the handlers that use it.
  const char* instead = "search words, used when task is not given";
  return {text("task", "the task; every one of its words must occur in what is found"),
          text("q", instead), text("query", instead), text("text", instead)};
}

// Mirrors the firstGiven call in retrieveRecords, which reads q, query, task and text in that
// order. An empty q counts as not given, so the next name is tried.
std::vector<Argument> searchWordsFromQ() {
  const char* instead = "search words, used when q is not given";
  return {text("q", "search words; every one must occur in what is found"), text("query", instead),
          text("task", instead), text("text", instead)};
}

// Paging changes the result's shape: retrieveRecords adds "total" only when it is requested, and
// its unranked search then runs to the end instead of stopping at a full page.
const Argument kOffset =
    integer("offset", "skip this many matches, to page; the result then also gives the total");

}  // namespace

// A const at namespace scope is local to its file unless it was declared extern before. The
// header's declarations give these schemas external linkage, so each new schema needs a line there
// too.
const ToolSchema kAgentBootstrapSchema = {
    "Agent bootstrap",
    {text("task", "what the agent is about to do; context relevant to it is included")},
};

const ToolSchema kGetBootstrapSchema = {
    "Bootstrap summary",
    {text("task", "what the agent is about to do; context relevant to it is included")},
};

const ToolSchema kRecordTemplateSchema = {
    "Record template",
    {text("kind", "kind to put in the template (default note)")},
};

// Offers the record both nested and flat. Status is plain text in kValidatedFields, not a oneOf,
// so the schema admits a value such as "archived", which validateRecord answers with a finding.
const ToolSchema kValidateRecordSchema = {
    "Validate record",
    joined({{recordObject(kWholeRecord, kValidatedFields)}, kValidatedFields}),
};

const ToolSchema kAuditSlopSchema = {
    "Audit wording",
    {text("text", "the prose to audit"),
     text("body", "the prose to audit, when text is not given")},
};

const ToolSchema kCaptureLearningSchema = {
    "Capture learning",
    joined({{recordObject(kWholeRecord, kCapturedFields)}, kCapturedFields}),
};

// This and kMatchAny describe one argument, "match", with different defaults. The default is only
// prose here, so a schema must take the constant that fits what its handler does when match is
// missing.
const Argument kMatch = oneOf(
    "match",
    "all: every word must occur (the default); any: objects holding any word, most relevant first",
    {"all", "any"});
const Argument kMatchAny = oneOf("match",
                                 "any (the default here): objects holding any word, most relevant "
                                 "first; all: every word must occur",
                                 {"all", "any"});

const ToolSchema kRuntimeStatusSchema = {
    "Runtime status", {boolean("breakdown", "also count objects by status and records by kind")}};

const ToolSchema kGetRelevantContextSchema = {
    "Relevant context",
    joined({searchWordsFromTask(),
            {integer("limit", "at most this many items in each list (default 12, at most 200)"),
             kOffset, kMatchAny}}),
};

const ToolSchema kGetBriefingSchema = {
    "Workspace briefing",
    {integer("limit", "at most this many of the newest items in each list (default 12)")},
};

const ToolSchema kGetContextPackSchema = {
    "Context pack",
    joined({searchWordsFromTask(),
            {integer("limit",
                     "at most this many items in each list (default 12 for the context lists, 10 "
                     "for the pack's own)"),
             kOffset, kMatchAny}}),
};

const ToolSchema kSubmitRecordSchema = {
    "Submit record",
    joined({{recordObject(kWholeRecord, kSubmittedFields)}, kSubmittedFields}),
};

// The limits restate the handler: it passes 40 to argLimit as the default, and a request for 1000
// gives 200. Kind and status are compared whole, while scope is a substring test.
const ToolSchema kRetrieveRecordsSchema = {
    "Retrieve records",
    joined({{text("kind", "keep records of this kind (ignoring case)"),
             text("status", "keep records with this status (ignoring case)"),
             text("scope", "keep records whose scope contains this text (ignoring case)")},
            searchWordsFromQ(),
            {integer("limit", "at most this many records, oldest first (default 40, at most 200)"),
             kOffset, kMatch}}),
};

const ToolSchema kGetRecordSchema = {"Get record", {kRecordID, kRecordIDAlternative}};

// Status is required but is plain text rather than a oneOf, so the listed values are only advice:
// a transition to "ACTIVE" succeeds.
const ToolSchema kTransitionRecordSchema = {
    "Transition record",
    {kRecordID, kRecordIDAlternative,
     required(text("status",
                   "the new status, any text (usually draft, active, accepted, resolved, "
                   "superseded or deprecated)")),
     text("reason", "why, kept in the record's transition history")},
};

const ToolSchema kPromoteRecordSchema = {
    "Promote record",
    {kRecordID, kRecordIDAlternative,
     text("reason", "why, kept in the record's transition history")},
};

const ToolSchema kDeprecateRecordSchema = {
    "Deprecate record",
    {kRecordID, kRecordIDAlternative,
     text("reason", "why, kept in the record's transition history")},
};

// The only schema here marked destructive. A patched key is replaced, not merged: a patch of tags
// with ["t"] leaves t as the sole tag. The patch has no field list because any key may be set,
// even id.
const ToolSchema kCorrectRecordSchema = {
    "Correct record",
    {kRecordID, kRecordIDAlternative,
     object("patch", "the fields to replace in the record, each whole; any key may be set"),
     text("reason", "why, kept in the record's correction history")},
    /*destructive=*/true,
};

// The successor can be a new record, with the same fields as submit_record, or an identifier, so
// none of the three arguments is marked required.
const ToolSchema kSupersedeRecordSchema = {
    "Supersede record",
    {kRecordID, kRecordIDAlternative,
     object("successor", "a new record to submit as the successor; when it has keys it wins",
            kSubmittedFields),
     text("successor_id", "identifier of an existing successor record"),
     text("replacement_id", "identifier of the successor, when successor_id is not given")},
};

// The limit cuts only the returned list; the "count" in the result still covers every related
// record.
const ToolSchema kRelatedRecordsSchema = {
    "Related records",
    {kRecordID, kRecordIDAlternative,
     integer("limit", "at most this many records (default 20, at most 200)")},
};

// Unlike validate_record, the fields are offered only inside "record"; at the top level, id or
// record_id picks a stored record.
const ToolSchema kGovernRecordSchema = {
    "Govern record",
    {recordObject("a record to check instead of a stored one", kValidatedFields), kRecordID,
     kRecordIDAlternative},
};

const ToolSchema kGovernWorkspaceSchema = {"Govern workspace", {}};

}  // namespace sorrel
