// The artifact tools through the registry, against a real workspace database.
#include <gtest/gtest.h>

#include "format/json_text.h"
#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class ArtifactTools : public ToolCallTest {};

// Pins the fallback order. The title comes from title, name, path and last the new identifier; the
// body from body, content, summary, path and then the identifier. An empty string counts as
// missing, while a number or a list is turned into text, so a path of 12.5 gives the title "12.5".
TEST_F(ArtifactTools, StoreFillsTitleAndBody) {
  struct Case {
    const char* arguments;
    const char* title;  // "<id>" for the new identifier
    const char* body;
  };
  const Case cases[] = {
      {R"({"path":"src/main.cpp"})", "src/main.cpp", "src/main.cpp"},
      {R"({"content":"hello","name":"greeting"})", "greeting", "hello"},
      {R"({"summary":"S","path":"p","name":"N"})", "N", "S"},
      {R"({"title":"T","content":"C","summary":"S"})", "T", "C"},
      {R"({"title":"T","body":"B","content":"C"})", "T", "B"},
      {R"({"name":"","path":"","content":""})", "<id>", "<id>"},
      {R"({})", "<id>", "<id>"},
      {R"({"path":12.5,"content":["a","b"]})", "12.5", "[a b]"},
  };
  for (const Case& c : cases) {
    Value artifact = ok("store_artifact", c.arguments);
    std::string id = argString(artifact, "id");
    EXPECT_EQ(id.rfind("artifact_", 0), 0u) << id;
    // A new identifier can't be known beforehand, so the placeholder is swapped for the one this
    // call returned. Both arms of the conditional become a std::string, which makes a copy and
    // leaves no pointer into id.
    auto expected = [&](const char* text) { return std::string(text) == "<id>" ? id : text; };
    EXPECT_EQ(artifact["title"], expected(c.title)) << c.arguments;
    EXPECT_EQ(artifact["body"], expected(c.body)) << c.arguments;
    EXPECT_EQ(artifact["kind"], "artifact");
    EXPECT_EQ(artifact["status"], "active");
  }
  // Each case must have added an artifact of its own, also the two that give no usable field.
  EXPECT_EQ(stored("artifacts").size(), std::size(cases));
}

// Defaults fill only what is missing, so a given kind or status stays and unknown keys such as
// extra are kept with their nested values.
TEST_F(ArtifactTools, StoreKeepsGivenKeysAndTheArtifactObject) {
  Value given = ok("store_artifact", R"({"kind":"snippet","status":"stale","extra":{"n":1}})");
  EXPECT_EQ(given["kind"], "snippet");
  EXPECT_EQ(given["status"], "stale");
  EXPECT_EQ(toJSON(given["extra"]), R"({"n":1})");

  // An artifact object with keys replaces the whole argument object: the title beside it is
  // dropped and the new title falls back to the inner path, a.txt.
  Value inner = ok("store_artifact", R"({"artifact":{"path":"a.txt"},"title":"ignored"})");
  EXPECT_EQ(inner["title"], "a.txt");
  EXPECT_FALSE(inner.contains("artifact"));
  // An empty artifact object does not take over; it is stored as an ordinary key next to the
  // title.
  Value outer = ok("store_artifact", R"({"artifact":{},"title":"kept"})");
  EXPECT_EQ(outer["title"], "kept");
  EXPECT_EQ(toJSON(outer["artifact"]), "{}");

  // The size is asserted first because at(1) needs a second artifact. That one must then give the
  // same JSON text as the value returned when it was stored.
  open();
  ASSERT_EQ(app->state.artifacts.size(), 3u);
  EXPECT_EQ(toJSON(app->state.artifacts.at(1)), toJSON(inner));
}

// The identifier has to be unique on each way in: plain arguments, a nested artifact object and a
// patch that renames.
TEST_F(ArtifactTools, DuplicateIdentifiersAreRefused) {
  ok("store_artifact", R"({"id":"art-1","title":"One"})");
  ok("store_artifact", R"({"id":"art-2","title":"Two"})");
  EXPECT_EQ(error("store_artifact", R"({"id":"art-1"})"), "artifact already exists: art-1");
  EXPECT_EQ(error("store_artifact", R"({"artifact":{"id":"art-1"}})"),
            "artifact already exists: art-1");
  EXPECT_EQ(error("update_artifact", R"({"id":"art-2","patch":{"id":"art-1","title":"x"}})"),
            "artifact already exists: art-1");
  // The refused patch also carried a new title. Finding "Two" here shows that the duplicate check
  // stops the update before any part of it is applied.
  EXPECT_EQ(app->state.artifacts.at(1)["title"], "Two");
  EXPECT_EQ(app->state.artifacts.size(), 2u);

  // Its own identifier, an empty one, or another case are no duplicates.
  EXPECT_EQ(ok("update_artifact", R"({"id":"art-2","patch":{"id":"art-2","title":"2"}})")["title"],
            "2");
  // Identifiers are compared with case, so ART-1 can stand beside art-1. The rename also frees
  // art-2, which the next store takes again, giving art-1, ART-1 and art-2.
  EXPECT_EQ(ok("update_artifact", R"({"id":"art-2","patch":{"id":"ART-1"}})")["id"], "ART-1");
  ok("store_artifact", R"({"id":"art-2"})");
  EXPECT_EQ(stored("artifacts").size(), 3u);
}

TEST_F(ArtifactTools, GetByIdOrName) {
  ok("store_artifact", R"({"id":"a1","name":"notes"})");
  EXPECT_EQ(ok("get_artifact", R"({"id":"a1"})")["name"], "notes");
  // The value is matched against names as well as identifiers, whichever argument key carries it.
  EXPECT_EQ(ok("get_artifact", R"({"artifact_id":"notes"})")["id"], "a1");
  EXPECT_EQ(error("get_artifact", R"({"id":"nope"})"), "artifact not found: nope");
  // With no identifier given the lookup still ends as not found, and the text after the colon is
  // empty.
  EXPECT_EQ(error("get_artifact"), "artifact not found: ");
}

TEST_F(ArtifactTools, UpdateMergesThePatch) {
  Value original =
      ok("store_artifact", R"({"id":"a1","title":"T","body":"B","tags":["x","y"],"links":[]})");
  // Without a patch object the arguments other than the identifier are themselves the fields to
  // set.
  Value updated = ok("update_artifact", R"({"id":"a1","title":"T2"})");
  // The expected value starts as a copy of the original, so a change to any field besides these
  // two would show. The update time can't be predicted and is taken from the result.
  Value expected = original;
  expected["title"] = "T2";
  expected["updated_at"] = updated["updated_at"];
  EXPECT_EQ(toJSON(updated), toJSON(expected));

  // A patch object with keys wins over its neighbours: the outer title "no" is ignored and T2
  // stays. Lists are replaced whole, so tags becomes ["z"] and is not joined with x and y.
  Value patched = ok("update_artifact",
                     R"({"artifact_id":"a1","patch":{"tags":["z"],"kind":"doc"},"title":"no"})");
  EXPECT_EQ(toJSON(patched["tags"]), R"(["z"])");
  EXPECT_EQ(patched["kind"], "doc");
  EXPECT_EQ(patched["title"], "T2");

  // A patch that is not an object has no special meaning and is stored as a field called patch.
  Value plain = ok("update_artifact", R"({"id":"a1","patch":"text"})");
  EXPECT_EQ(plain["patch"], "text");
  EXPECT_EQ(stored("artifacts").at(0)["patch"], "text");
  EXPECT_EQ(error("update_artifact", R"({"id":"zz","title":"x"})"), "artifact not found: zz");
  EXPECT_EQ(error("update_artifact", R"({"title":"x"})"), "artifact not found: ");
}

TEST_F(ArtifactTools, LinksAreAppended) {
  // Starts with links that are not a list; the first link must replace that text with a list of
  // one entry.
  ok("store_artifact", R"({"id":"a1","links":"not a list"})");
  struct Case {
    const char* arguments;
    const char* target;
    const char* kind;
    const char* relation;
  };
  // target_id wins over record_id, and run_id or capability_id serve when it is missing. The kind
  // defaults to empty and the relation to "references". The last case repeats target t1 to show
  // that equal links are not merged.
  const Case cases[] = {
      {R"({"id":"a1","target_id":"t1","record_id":"r1"})", "t1", "", "references"},
      {R"({"id":"a1","run_id":"run-1"})", "run-1", "", "references"},
      {R"({"artifact_id":"a1","capability_id":"c1","target_kind":"capability",)"
       R"("relation":"documents"})",
       "c1", "capability", "documents"},
      {R"({"id":"a1","target_id":"t1"})", "t1", "", "references"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Value linked = ok("link_artifact", cases[i].arguments);
    // Case i must leave i + 1 entries, with the new one at index i. The assertion stops the test
    // before that index is read from a shorter list.
    ASSERT_EQ(linked["links"].size(), i + 1) << "the older entries stay first";
    Value entry = linked["links"][i];
    EXPECT_EQ(entry["target_id"], cases[i].target);
    EXPECT_EQ(entry["target_kind"], cases[i].kind);
    EXPECT_EQ(entry["relation"], cases[i].relation);
    // The link and its artifact carry the same time, so one update stamps both.
    EXPECT_EQ(entry["at"], linked["updated_at"]);
    EXPECT_EQ(entry.size(), 4u);
  }
  EXPECT_EQ(stored("artifacts").at(0)["links"].size(), 4u);

  EXPECT_EQ(error("link_artifact", R"({"id":"a1","target_kind":"x"})"), "target_id is required");
  // This call lacks a target too, yet reports the artifact: the artifact is looked up before the
  // target is checked.
  EXPECT_EQ(error("link_artifact", R"({"id":"nope"})"), "artifact not found: nope");
  EXPECT_EQ(error("link_artifact", R"({"target_id":"t"})"), "artifact not found: ");
  EXPECT_EQ(app->state.artifacts.at(0)["links"].size(), 4u);
}

// The objects are added in nearly the reverse of the expected order, so the grouping in the
// results must come from the search and not from the time of insertion.
TEST_F(ArtifactTools, SearchGoesThroughArtifactsCapabilitiesActionsRecords) {
  put(app->state.records, R"({"id":"r-cap","kind":"capability","title":"needle record cap"})");
  put(app->state.records, R"({"id":"r","kind":"note","title":"needle record"})");
  put(app->state.actions, R"({"id":"act","title":"needle action"})");
  ok("draft_capability", R"({"id":"cap","title":"needle capability"})");
  ok("store_artifact", R"({"id":"art","title":"needle artifact"})");
  ok("store_artifact", R"({"id":"other","title":"haystack"})");

  auto ids = [](const Value& result) {
    std::vector<std::string> out;
    for (const Value& item : result["results"]) out.push_back(argString(item, "id"));
    return out;
  };
  using Ids = std::vector<std::string>;
  // Matching ignores case. The record of kind capability is listed once, among the records after
  // the action, and not with the capabilities.
  EXPECT_EQ(ids(ok("search_artifacts", R"({"q":"NEEDLE"})")),
            (Ids{"art", "cap", "act", "r-cap", "r"}));
  // The limit counts across the groups, so two results are used up by the artifact and the
  // capability.
  EXPECT_EQ(ids(ok("search_artifacts", R"({"query":"needle","limit":2})")), (Ids{"art", "cap"}));
  // Both words must occur: cap lacks "record" and r lacks "cap", which leaves r-cap.
  EXPECT_EQ(ids(ok("search_artifacts", R"({"task":"record cap"})")), (Ids{"r-cap"}));
  EXPECT_EQ(ids(ok("search_artifacts", R"({"text":"haystack"})")), (Ids{"other"}));
  // No search words match everything: two artifacts, one capability, one action and two records
  // make six.
  EXPECT_EQ(ids(ok("search_artifacts")).size(), 6u);
  EXPECT_EQ(toJSON(ok("search_artifacts", R"({"q":"missing-word"})")), R"({"results":[]})");
}

TEST_F(ArtifactTools, SearchLimits) {
  // 250 artifacts exceed both the default of 40 and the ceiling of 200, so each bound is visible
  // in the counts. A limit of 0 acts like a missing one.
  for (int i = 0; i < 250; ++i) {
    EXPECT_TRUE(app->state.artifacts.append({{"id", "a" + std::to_string(i)}}).ok());
  }
  struct Case {
    const char* arguments;
    size_t count;
  };
  for (Case c : {Case{"{}", 40}, Case{R"({"limit":0})", 40}, Case{R"({"limit":3})", 3},
                 Case{R"({"limit":1000})", 200}}) {
    EXPECT_EQ(ok("search_artifacts", c.arguments)["results"].size(), c.count) << c.arguments;
  }
}

}  // namespace
}  // namespace sorrel
