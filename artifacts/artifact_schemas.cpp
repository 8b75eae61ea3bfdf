/*
 * Builds the constant argument descriptions for the five artifact tools. The fields that describe
 * an artifact are listed once and joined into both the store and the update schema, so the two
 * offer the same set. The defaults, limits and precedence in the texts restate what the handlers
 * in artifact_tools.cpp do, so a change there needs one here.
 */
#include "artifacts/artifact_schemas.h"

namespace sorrel {

namespace {

// Stays above the schemas that copy it: objects in one file are initialized in the order they are
// defined.
const Argument kArtifactID = text("id", "identifier of the artifact, or its name");
const Argument kArtifactIDAlternative =
    text("artifact_id", "identifier of the artifact, when id is not given");

// The keys the system gives a meaning to; every other key is kept as well.
std::vector<Argument> describingFields() {
  // The handler fills the title before the body, so storing only the name "x" gives both the value
  // "x".
  return {
      text("title", "title (default the name, path or identifier)"),
      text("name", "name; the artifact is also found by it"),
      text("path", "file path or other reference"),
      text("body", "the artifact's text (default its content, summary or title)"),
      text("content", "the stored content; stands in for body"),
      text("summary", "short text; stands in for body"),
      text("kind", "category (default artifact)"),
      text("status", "status, any text (default active)"),
      textList("tags", "labels, found by search"),
  };
}

// The identifier is added only here, because for an update it selects the artifact.
std::vector<Argument> storedFields() {
  return joined(
      {{text("id", "identifier to store it under; a new one when missing")}, describingFields()});
}

}  // namespace

// The fields are listed twice, inside "artifact" and beside it, because the caller may use either
// form.
const ToolSchema kStoreArtifactSchema = {
    "Store artifact",
    joined({{object("artifact",
                    "the artifact as one object; when it has keys, the other arguments are ignored",
                    storedFields())},
            storedFields()}),
};

// With "all", artifacts, capabilities, actions and records are searched in turn until the limit is
// filled: at limit 3, two matching artifacts leave room for one more result. "any" ranks all four
// together.
const ToolSchema kSearchArtifactsSchema = {
    "Search artifacts",
    {text("q", "search words; every one must occur in what is found"),
     text("query", "search words, used when q is not given"),
     text("task", "search words, used when q is not given"),
     text("text", "search words, used when q is not given"),
     integer("limit", "at most this many results (default 40, at most 200)"),
     oneOf("match",
           "all: every word must occur (the default); any: objects holding any word, most relevant "
           "first",
           {"all", "any"})},
};

const ToolSchema kGetArtifactSchema = {"Get artifact", {kArtifactID, kArtifactIDAlternative}};

// Without a patch object, every argument but the identifiers is a field to set.
const ToolSchema kUpdateArtifactSchema = {
    "Update artifact",
    joined({{kArtifactID, kArtifactIDAlternative,
             object("patch",
                    "the fields to replace, each whole; when it has keys, the other arguments are "
                    "ignored")},
            describingFields()}),
    /*destructive=*/true,
    /*idempotent=*/true,
};

// Carries no idempotent mark, unlike the update: each call appends another entry to the artifact's
// links, even for the same target.
const ToolSchema kLinkArtifactSchema = {
    "Link artifact",
    {kArtifactID, kArtifactIDAlternative,
     text("target_id", "identifier of the object to link (not looked up); a target is required"),
     text("record_id", "identifier of a linked record, when target_id is not given"),
     text("capability_id",
          "identifier of a linked capability, when target_id and record_id are not given"),
     text("run_id", "identifier of a linked run, when no other target identifier is given"),
     text("target_kind", "the kind of the linked object, as the caller names it"),
     text("relation", "how the artifact relates to the target (default references)")},
};

}  // namespace sorrel
