/*
 * Describes the arguments of the capability tools as constant schemas, each a title, an argument
 * list and, for some, behaviour flags. Small functions build the field lists that several schemas
 * share, so a field added there appears in each of them. Precedence between arguments, such as id
 * before capability_id, is told only in the description texts, which therefore have to agree with
 * the handlers. The shared arguments stand above the schemas because objects in one source file
 * are initialised from top to bottom and the schemas copy them.
 */
#include "capabilities/capability_schemas.h"

namespace sorrel {

namespace {

const Argument kCapabilityID = text("id", "identifier of the capability, or its name");
const Argument kCapabilityIDAlternative =
    text("capability_id", "identifier of the capability, when id is not given");

// What a capability holds besides its identifier; every other key is kept too.
std::vector<Argument> contentFields() {
  // Identifier and status are left out on purpose of reuse: drafting puts its own id in front, and
  // refining adds the identifiers and a status choice itself.
  return {
      text("name", "name; the capability is also found by it"),
      text("title", "title (default the name or identifier)"),
      text("purpose", "what the capability is for"),
      text("summary", "short text; stands in for body"),
      text("body", "description (default the purpose, summary or title)"),
      text("version", "version text (default 0.1.0)"),
      textList("tags", "labels, found by search"),
      objectList("actions", "inline action definitions, run in order"),
      textList("action_ids", "identifiers of stored actions, run after the inline ones"),
      text("steps", "manual instructions, used when there are no actions"),
      text("risk", "risk level text (default low)"),
  };
}

// Serves both as the top-level arguments and as the inside of a nested capability object, which
// keeps the two ways of drafting alike.
std::vector<Argument> draftedFields() {
  return joined(
      {{text("id", "identifier to store it under; a new one when missing")}, contentFields()});
}

// The statuses a capability may hold.
std::vector<const char*> statuses() {
  // These must stay the same six names that validateCapability accepts; otherwise refining could
  // offer a status that validation then reports.
  return {"draft", "testing", "active", "deprecated", "superseded", "revoked"};
}

// What validation examines; other keys are allowed and ignored.
std::vector<Argument> validatedFields() {
  // Status is plain text here and not a fixed choice, so the schema admits a wrong value and
  // validation can answer it with a finding.
  return {
      text("id", "identifier; id, title or name is required"),
      text("title", "title; id, title or name is required"),
      text("name", "name; id, title or name is required"),
      text("purpose", "what it is for; purpose, body or summary is required"),
      text("body", "description; purpose, body or summary is required"),
      text("summary", "short text; purpose, body or summary is required"),
      text("status", "draft, testing, active, deprecated, superseded or revoked (may be missing)"),
  };
}

// The words "when it has keys" matter: an empty capability object does not take over, and the
// arguments beside it still count.
const char kWholeCapability[] =
    "the capability as one object; when it has keys, the other arguments are ignored";

const Argument kOffset =
    integer("offset", "skip this many matches, to page; the result then also gives the total");

}  // namespace

// The search words have three names, with task read first. The kind argument switches the tool
// from capabilities to their version snapshots, and only then does capability_id narrow the
// result.
const ToolSchema kFindCapabilitiesSchema = {
    "Find capabilities",
    {text("task", "search words; every one must occur in what is found"),
     text("q", "search words, used when task is not given"),
     text("query", "search words, used when task is not given"),
     text("status", "keep capabilities with this status (ignoring case)"),
     text("kind", "capability_version lists the version snapshots instead"),
     text("capability_id", "with kind capability_version: only this capability's snapshots"),
     integer("limit", "at most this many capabilities (default 20, at most 200)"), kOffset,
     oneOf("match",
           "all: every word must occur (the default); any: objects holding any word, most relevant "
           "first",
           {"all", "any"})},
};

// Here ability_id comes between id and capability_id, so the shared alternative, whose text names
// only id, would describe the order wrongly.
const ToolSchema kGetCapabilitySchema = {
    "Get capability",
    {kCapabilityID, text("ability_id", "identifier of the capability, when id is not given"),
     text("capability_id", "identifier of the capability, when id and ability_id are not given")},
};

// The same fields appear twice, once inside the capability object and once beside it, so a caller
// may use either form.
const ToolSchema kDraftCapabilitySchema = {
    "Draft capability",
    joined({{object("capability", kWholeCapability, draftedFields())}, draftedFields()}),
};

const ToolSchema kValidateCapabilitySchema = {
    "Validate capability",
    joined({{object("capability", kWholeCapability, validatedFields())}, validatedFields()}),
};

// Without a patch object, every argument but the identifiers is a field to set.
const ToolSchema kRefineCapabilitySchema = {
    "Refine capability",
    joined({{kCapabilityID, kCapabilityIDAlternative,
             object("patch",
                    "the fields to replace, each whole; when it has keys, the other arguments are "
                    "ignored"),
             oneOf("status", "new status", statuses())},
            contentFields()}),
};

// Evidence, an authorization or a reason must be given, but no single one of them is required.
// That rule spans several arguments and so is stated in the text of the last one.
const ToolSchema kPromoteCapabilitySchema = {
    "Promote capability",
    {kCapabilityID, kCapabilityIDAlternative,
     text("record_id", "identifier of the capability, when id and capability_id are not given"),
     text("evidence_id", "identifier of the evidence the promotion rests on"),
     text("evidence", "the evidence, when evidence_id is not given"),
     object("authorization", "an explicit authorization; any object with keys"),
     text("reason", "why; evidence, an authorization or a reason is required")},
};

// The two flags follow the argument list by position, so idempotent can't be set without writing
// destructive before it.
const ToolSchema kDeprecateCapabilitySchema = {
    "Deprecate capability",
    {kCapabilityID, kCapabilityIDAlternative, text("reason", "why it is deprecated")},
    /*destructive=*/false,
    /*idempotent=*/true,
};

// The successor is either drafted on the spot or named by identifier, in the order successor,
// successor_id, replacement_id. Its object accepts the drafting fields directly or wrapped once
// more in a capability object, as the draft tool does.
const ToolSchema kSupersedeCapabilitySchema = {
    "Supersede capability",
    {kCapabilityID, kCapabilityIDAlternative,
     object("successor",
            "a new capability to draft as the successor, as draft_capability takes it; when it has "
            "keys it wins",
            joined({{object("capability", kWholeCapability)}, draftedFields()})),
     text("successor_id", "identifier of an existing successor capability"),
     text("replacement_id", "identifier of the successor, when successor_id is not given")},
};

// A capability passed in whole is described by the validated fields plus its two kinds of actions;
// the identifiers select a stored one instead.
const ToolSchema kGovernCapabilitySchema = {
    "Govern capability",
    {object("capability", "a capability to check instead of a stored one",
            joined({validatedFields(),
                    {objectList("actions", "inline action definitions"),
                     textList("action_ids", "identifiers of stored actions")}})),
     kCapabilityID, kCapabilityIDAlternative},
};

// A miss drafts a capability titled with the search words. For example, the task "resize images"
// gives a draft of that title, which the same words can find on the next call, in line with the
// idempotent flag.
const ToolSchema kFindOrCreateCapabilitySchema = {
    "Find or create capability",
    {text("task", "search words; the first capability they find, or else a new draft titled so"),
     text("q", "search words, used when task is not given"),
     text("query", "search words, used when task is not given"),
     text("name", "search words, used when task, q and query are not given")},
    /*destructive=*/false,
    /*idempotent=*/true,
};

}  // namespace sorrel
