// Every tool's description for model hosts names exactly the arguments its
// handler reads.
//
// Each tool runs over a few argument sets in a seeded workspace while a
// watcher notes every key looked up in the objects the call was given: the
// argument object and the objects under its described object arguments
// (record, patch, successor, ...), each marked with its place, and any copy
// of them the handler makes. A key looked up that the schema lacks fails the
// test, wherever it was looked up. A schema entry fails unless some case
// looks it up or shows it kept: the tools that store their argument object
// whole keep keys they never look at (a record's tags, an action's args),
// and a key is kept when the workspace or the result holds it with the very
// value the case sent. The store's own reading of what it completes and
// saves is not a tool's, and is not watched.
//
// The cases are chosen so that every alternative is reached: a missing
// "id" makes a handler look up "record_id", a missing title its fallbacks.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "format/argument_reads.h"
#include "format/json_text.h"
#include "server/tool_registry.h"
#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

// Argument sets by tool; "$RUN" stands for the seeded run's identifier.
// Cases of one tool run in order, in one workspace, after those of the tools
// listed before it.
const std::vector<std::pair<const char*, std::vector<const char*>>> kCases = {
    {"sorrel.agent_bootstrap", {R"({})", R"({"task":"seed"})"}},
    {"sorrel.record_template", {R"({"kind":"decision"})"}},
    {"sorrel.validate_record",
     {R"({"kind":"note","title":"T","body":"B","status":"draft"})",
      R"({"kind":"note","title":"T","summary":"S","status":"draft"})",
      R"({"record":{"kind":"note","title":"T","summary":"S","status":"draft"}})"}},
    {"sorrel.audit_slop", {R"({"text":"simply"})", R"({"body":"robust"})"}},
    {"sorrel.capture_learning",
     {R"({"id":"rec-c1","kind":"issue","status":"active","title":"T","body":"B","summary":"S",
          "scope":"team","tags":["tag-c1"],"metadata":{"m":"meta-c1"},"created_at":"2024-01-01T00:00:00Z"})",
      R"({"record":{"id":"rec-c2","kind":"issue","status":"active","title":"T","body":"B",
          "summary":"S","scope":"team","tags":["tag-c2"],"metadata":{"m":"meta-c2"},
          "created_at":"2024-01-01T00:00:00Z"}})"}},
    {"runtime_status", {R"({})"}},
    {"get_relevant_context", {R"({})", R"({"task":"seed","limit":3,"offset":0})"}},
    {"get_bootstrap", {R"({"task":"seed"})"}},
    {"get_briefing", {R"({"limit":2})"}},
    {"get_context_pack", {R"({})", R"({"task":"seed","limit":2,"offset":1})"}},
    {"submit_record",
     {R"({"id":"rec-s1","kind":"note","status":"draft","title":"T","body":"B","summary":"S",
          "scope":"team","tags":["tag-s1"],"metadata":{"m":"meta-s1"},"created_at":"2024-01-01T00:00:00Z"})",
      R"({"record":{"id":"rec-s2","kind":"note","status":"draft","title":"T","body":"B",
          "summary":"S","scope":"team","tags":["tag-s2"],"metadata":{"m":"meta-s2"},
          "created_at":"2024-01-01T00:00:00Z"}})"}},
    {"retrieve_records",
     {R"({})",
      R"({"kind":"note","status":"draft","scope":"work","q":"seed","limit":5,"offset":0})"}},
    {"get_record", {R"({"record_id":"rec-1"})"}},
    {"transition_record", {R"({"record_id":"rec-1","status":"active","reason":"checked"})"}},
    {"promote_record", {R"({"record_id":"rec-1","reason":"checked"})"}},
    {"correct_record", {R"({"record_id":"rec-1","patch":{"summary":"fixed"},"reason":"typo"})"}},
    {"supersede_record",
     {R"({"id":"rec-2","successor":{"id":"rec-n1","kind":"note","status":"draft","title":"T",
          "body":"B","summary":"S","scope":"team","tags":["tag-n1"],"metadata":{"m":"meta-n1"},
          "created_at":"2024-01-01T00:00:00Z"}})",
      R"({"record_id":"rec-1","replacement_id":"rec-x"})"}},
    {"deprecate_record", {R"({"record_id":"rec-1","reason":"old"})"}},
    {"related_records", {R"({"record_id":"rec-1","limit":5})"}},
    {"store_artifact",
     {R"({"id":"art-2","title":"T","name":"art-n2","path":"/p2","body":"B","content":"C",
          "summary":"S","kind":"snippet","status":"kept-2","tags":["tag-a2"]})",
      R"({"path":"/p3"})",
      R"({"artifact":{"id":"art-4","title":"T","name":"art-n4","path":"/p4","body":"B",
          "content":"C","summary":"S","kind":"snippet","status":"kept-4","tags":["tag-a4"]}})",
      R"({"artifact":{"path":"/p5"}})"}},
    {"search_artifacts", {R"({})", R"({"q":"seed","limit":2})"}},
    {"get_artifact", {R"({"artifact_id":"art-1"})"}},
    {"update_artifact",
     {R"({"id":"art-1","title":"T6","name":"art-n6","path":"/p6","body":"B6","content":"C6",
          "summary":"S6","kind":"kind-6","status":"status-6","tags":["tag-a6"]})",
      R"({"artifact_id":"art-1","patch":{"title":"T7"}})"}},
    {"link_artifact",
     {R"({"id":"art-1","target_id":"rec-1","target_kind":"record","relation":"cites"})",
      R"({"artifact_id":"art-1"})"}},
    {"find_capabilities",
     {R"({})", R"({"task":"seed","status":"draft","limit":5,"offset":0})",
      R"({"kind":"capability_version","capability_id":"cap-1"})"}},
    {"get_capability", {R"({"capability_id":"cap-1"})"}},
    {"draft_capability",
     {R"({"id":"cap-d1","name":"cap-n1","title":"T","purpose":"P","summary":"S","body":"B",
          "version":"1.0","tags":["tag-d1"],"actions":[{"id":"inline-d1"}],
          "action_ids":["act-d1"],"steps":"steps-d1","risk":"risk-d1"})",
      R"({})",
      R"({"capability":{"id":"cap-d2","name":"cap-n2","title":"T","purpose":"P","summary":"S",
          "body":"B","version":"1.0","tags":["tag-d2"],"actions":[{"id":"inline-d2"}],
          "action_ids":["act-d2"],"steps":"steps-d2","risk":"risk-d2"}})",
      R"({"capability":{"steps":"steps-d3"}})"}},
    {"validate_capability", {R"({})", R"({"capability":{"steps":"x"}})"}},
    {"refine_capability",
     {R"({"id":"cap-1","name":"cap-r1","title":"T","purpose":"P","summary":"S","body":"B",
          "version":"2.0","tags":["tag-r1"],"actions":[{"id":"inline-r1"}],
          "action_ids":["act-r1"],"steps":"steps-r1","risk":"risk-r1","status":"testing"})",
      R"({"capability_id":"cap-1","patch":{"version":"3.0"}})"}},
    {"promote_capability",
     {R"({"capability_id":"cap-1","evidence":"ev-1"})",
      R"({"record_id":"cap-1","authorization":{"by":"operator"}})"}},
    {"deprecate_capability", {R"({"capability_id":"cap-1","reason":"old"})"}},
    {"supersede_capability",
     {R"({"id":"cap-1","successor":{"id":"cap-s1","name":"cap-sn1","title":"T","purpose":"P",
          "summary":"S","body":"B","version":"1.0","tags":["tag-sup1"],
          "actions":[{"id":"inline-s1"}],"action_ids":["act-s1"],"steps":"steps-s1",
          "risk":"risk-s1"}})",
      R"({"id":"cap-1","successor":{"steps":"steps-s2"}})",
      R"({"capability_id":"cap-2","replacement_id":"cap-x"})"}},
    {"govern_capability",
     {R"({"capability_id":"cap-1"})", R"({"capability":{"status":"active","steps":"x"}})"}},
    {"list_actions", {R"({})", R"({"q":"seed","limit":2,"offset":0})"}},
    {"get_action", {R"({"action_id":"act-1"})"}},
    {"create_action",
     {R"({"id":"act-2","name":"act-n2","title":"T","body":"B","description":"D","summary":"S",
          "type":"manual","command":"echo","args":["arg-2"],"script":"script-2","cwd":"/tmp",
          "timeout_seconds":5,"instructions":"do-2"})",
      R"({"type":"script"})",
      R"({"action":{"id":"act-3","name":"act-n3","title":"T","body":"B","description":"D",
          "summary":"S","type":"manual","command":"echo","args":["arg-3"],"script":"script-3",
          "cwd":"/tmp","timeout_seconds":5,"instructions":"do-3"}})",
      R"({"action":{"type":"script"}})"}},
    {"validate_action", {R"({"type":"script"})", R"({"action":{"type":"script"}})"}},
    {"run_action", {R"({"name":"act-1","input":{"who":"me"}})"}},
    {"run_capability", {R"({"name":"cap-run","allow_draft_run":false,
          "authorization":{"allow_draft_run":false,"allow_testing":true},"input":{"k":"v"}})"}},
    {"start_capability_run", {R"({"id":"cap-1","title":"T","input":{"k":"v"}})"}},
    {"record_run_step", {R"({"id":"$RUN","label":"L","payload":{"p":1}})"}},
    {"complete_capability_run", {R"({"id":"$RUN","status":"done","output":{"o":1}})"}},
    {"list_runs",
     {R"({})", R"({"kind":"action_receipt","q":"act","status":"manual","limit":2,"offset":0})"}},
    {"get_run", {R"({"run_id":"$RUN"})"}},
    {"govern_record",
     {R"({"record_id":"rec-1"})",
      R"({"record":{"kind":"note","title":"T","body":"B","status":"draft"}})",
      R"({"record":{"kind":"note","title":"T","summary":"S","status":"draft"}})"}},
    {"govern_workspace", {R"({})"}},
    {"find_or_create_capability", {R"({})", R"({"name":"nothing-matches-this"})"}},
};

// Aliases run the cases of the tool they stand for.
const std::map<std::string, std::string> kAliasOf = {
    {"sorrel.find_or_create_capability", "find_or_create_capability"},
    {"sorrel.approve_capability", "promote_capability"},
    {"find_abilities", "find_capabilities"},
    {"get_ability", "get_capability"},
    {"find_actions", "list_actions"},
    {"list_triggers", "list_actions"},
    {"describe_trigger", "get_action"},
    {"run_trigger", "run_action"},
    {"start_ability_run", "start_capability_run"},
    {"complete_run", "complete_capability_run"},
};

// Every key a schema names, as "place.key" ("key" at the top).
void declaredKeys(const std::vector<Argument>& arguments, const std::string& place,
                  std::set<std::string>& out) {
  // The recursion enters an object argument under its own key: "record" with a field "title" puts
  // both "record" and "record.title" in the set, so the parent has to be accounted for as well as
  // its fields. An argument without fields ends the descent.
  for (const Argument& argument : arguments) {
    std::string key = place.empty() ? argument.name : place + "." + argument.name;
    out.insert(key);
    declaredKeys(argument.fields, key, out);
  }
}

// Marks `object` and the described objects under it with their places.
void watch(Object& object, const std::vector<Argument>& arguments, const std::string& place,
           const ArgumentReads& reads) {
  // This follows the schema rather than the object, so a nested object is marked when the schema
  // describes its fields. The object passed in by the caller is marked even when it is empty; the
  // emptiness test below is for nested ones.
  for (const Argument& argument : arguments) {
    // An argument without described fields, such as free-form metadata, gets no mark: looking it
    // up in its parent counts, but lookups inside it are not followed.
    if (argument.fields.empty()) continue;
    auto it = object.find(argument.name);
    // An empty object counts as not given; a mark would make it given.
    if (it == object.end() || !it->is_object() || it->empty()) continue;
    watch(*it, argument.fields, place.empty() ? argument.name : place + "." + argument.name, reads);
  }
  // The mark is an ordinary entry of the object, which is how it travels along when a handler
  // copies the object. Its text carries the place, so a lookup of "title" under "record" is
  // reported as "record.title" and not mistaken for a top-level "title".
  object[ArgumentReads::kWatchKey] = reads.watchText(place);
}

// Whether `where`, or any value inside it, holds `key` with exactly `value`.
bool holds(const Value& where, const std::string& key, const Value& value) {
  // A matching key with another value does not end the search. Looking for "k" with 1 in
  // {"a":{"k":1},"k":2}, the outer "k" holds 2, so the walk goes on into "a" and finds it there.
  if (where.is_object()) {
    auto it = where.find(key);
    if (it != where.end() && *it == value) return true;
  }
  // Iterating an object yields its values and iterating an array yields its elements, so one loop
  // serves both. A plain value has nothing inside it and falls through to false.
  if (where.is_structured()) {
    for (const Value& inner : where) {
      if (holds(inner, key, value)) return true;
    }
  }
  return false;
}

// The keys a case sent that are not described objects, with their values, as "place.key".
void sentValues(const Value& object, const std::vector<Argument>& arguments,
                const std::string& place, std::map<std::string, Value>& out) {
  // The schema drives the walk, so a key that a case sends but the schema lacks is not recorded
  // here; it is caught if the handler looks it up.
  for (const Argument& argument : arguments) {
    auto it = object.find(argument.name);
    if (it == object.end()) continue;
    std::string key = place.empty() ? argument.name : place + "." + argument.name;
    // A free-form object such as metadata is recorded whole, as one value. A described object is
    // replaced by its fields: {"record":{"id":"rec-s2"}} gives "record.id" and no entry for
    // "record" itself, so "record" can pass the test by being read but not by being kept.
    if (argument.fields.empty()) {
      out[key] = *it;
    } else if (it->is_object()) {
      sentValues(*it, argument.fields, key, out);
    }
  }
}

// Seeds a workspace through the tools themselves, so that the cases find records, an artifact,
// capabilities, an action and runs to work on. The identifiers used here, such as rec-1 and cap-1,
// are the ones the cases refer to; renaming one means changing both.
class ToolSchemas : public ToolCallTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up before the seeding, which already calls tools.
    ToolCallTest::SetUp();
    // Each entry is a tool name, a blank and the argument object. Order matters: cap-1 is drafted
    // before it is refined, and act-1 is created before it is run.
    for (const char* tool_args :
         {R"(submit_record {"id":"rec-1","title":"Seed","body":"seed body","tags":["seed"]})",
          R"(submit_record {"id":"rec-2","title":"Other","body":"other body","tags":["seed"]})",
          R"(store_artifact {"id":"art-1","title":"Seed artifact"})",
          R"(draft_capability {"id":"cap-1","title":"Seed capability","purpose":"p","steps":"s"})",
          R"(draft_capability {"id":"cap-2","title":"Other capability","purpose":"p"})",
          R"(draft_capability {"id":"cap-run","title":"Run me","purpose":"p","steps":"look"})",
          R"(create_action {"id":"act-1","title":"Seed action","instructions":"do it"})",
          R"(refine_capability {"id":"cap-1","version":"0.2.0"})",
          R"(run_action {"id":"act-1"})"}) {
      std::string line = tool_args;
      // The first blank is the separator; later ones belong to the JSON. For run_action the blank
      // is at 10, so the name is the first 10 characters and the arguments start at 11.
      size_t blank = line.find(' ');
      ok(line.substr(0, blank), line.substr(blank + 1));
    }
    // No identifier is sent for the run, so it is taken from the result. This comes after the loop
    // because the run needs cap-1.
    runID = argString(ok("start_capability_run", R"({"capability_id":"cap-1"})"), "id");
  }

  // The identifier of the run started in SetUp, put in place of "$RUN" in the cases.
  std::string runID;
};

// Compares three sets of keys for each tool: those its schema declares, those its handler looked
// up, and those sent with a value that turned up in the result or the workspace. Each looked-up
// key must be declared, and each declared key must be looked up or kept. Whether a call succeeds
// is not checked, because a failing call still shows what it reads, and aliases repeat their
// tool's cases in a workspace those cases have already changed.
TEST_F(ToolSchemas, EveryToolReadsExactlyTheArgumentsItsSchemaNames) {
  // The map is for finding a tool's cases by name. The order in which tools run comes from the
  // tool table, so a case must work in the state left by the tools before it in that table.
  std::map<std::string, std::vector<const char*>> casesByTool(kCases.begin(), kCases.end());
  // Counts on across tools, so no two cases share a watcher label, even when an alias repeats the
  // same arguments.
  int serial = 0;
  for (const Tool& tool : tools(true)) {
    std::string name = tool.name;
    auto alias = kAliasOf.find(name);
    // An alias borrows cases by name: find_actions looks up those of list_actions. A name without
    // an entry in kAliasOf needs a row of its own in kCases.
    auto cases = casesByTool.find(alias == kAliasOf.end() ? name : alias->second);
    // This has to stop the test rather than just record a failure, since the iterator is
    // dereferenced below.
    ASSERT_NE(cases, casesByTool.end()) << name << " has no cases";
    const std::vector<Argument>& arguments = tool.schema->arguments;
    // These sets gather over all cases of one tool, so a declared key is covered as soon as a
    // single case reads or keeps it.
    std::set<std::string> declared, read, kept;
    declaredKeys(arguments, "", declared);

    for (const char* text : cases->second) {
      std::string argumentsText = text;
      // Each pass searches from the start again until no placeholder is left. It ends because a
      // run identifier does not itself contain "$RUN".
      for (size_t at; (at = argumentsText.find("$RUN")) != std::string::npos;) {
        argumentsText.replace(at, 4, runID);
      }
      // Parsed afresh for each case, because the handler works on this very object and may change
      // it. The sent values are copied before the marks are added and the call is made, so they
      // stay what the case wrote.
      Object args = json(argumentsText);
      std::map<std::string, Value> sent;
      sentValues(args, arguments, "", sent);
      std::set<std::string> looked;
      Result<Value> result = Value();
      {
        // The watcher lives for this one call. The marks go in before the call and the keys are
        // copied out before the block ends; the result is declared outside so that it outlives the
        // watcher.
        ArgumentReads reads("case" + std::to_string(++serial));
        watch(args, arguments, "", reads);
        result = callTool(*app, name, &args);
        looked = reads.keys();
      }
      // Checked after each case rather than once per tool, so that the message can show the
      // arguments that led to the undeclared lookup.
      for (const std::string& key : looked) {
        EXPECT_TRUE(declared.count(key))
            << name << " reads \"" << key << "\", which its schema does not name (case "
            << argumentsText << ")";
      }
      read.insert(looked.begin(), looked.end());
      // Copies what the workspace holds in memory after the call, from all five collections, since
      // a tool may keep its arguments in any of them. It is rebuilt for each case to include what
      // that call stored.
      Value stored = Value::array();
      for (const Collection* collection :
           {&app->state.records, &app->state.artifacts, &app->state.capabilities,
            &app->state.actions, &app->state.runs}) {
        for (const Object& object : *collection) stored.push_back(object);
      }
      for (const auto& [key, value] : sent) {
        // The object is stored without its place, so just the last part of the key is searched
        // for: "record.tags" becomes "tags". For a top-level key rfind returns npos, and npos + 1
        // wraps to 0, which keeps the whole key.
        std::string field = key.substr(key.rfind('.') + 1);
        // The result may be dereferenced only after ok(), while the workspace is searched even
        // when the call failed. The match is by field and value, whichever object holds them, so a
        // new case needs a value of its own, such as "tag-s1", for a match to show that this call
        // kept it.
        if ((result.ok() && holds(*result, field, value)) || holds(stored, field, value)) {
          kept.insert(key);
        }
      }
    }
    // This direction has to wait for all the cases, because alternatives such as "id" and
    // "record_id" are reached by different ones.
    for (const std::string& key : declared) {
      EXPECT_TRUE(read.count(key) || kept.count(key))
          << name << "'s schema names \"" << key << "\", which no case reads or keeps";
    }
  }
}

// Checks the shape that all typed descriptors share, then pins chosen tools to exact text. A
// change to a pinned description, key order or hint has to be made here too.
TEST_F(ToolSchemas, TypedDescriptorsDescribeEveryArgument) {
  app->typedTools = true;
  Value list = toolList(*app);
  // The 46 tools plus the 11 aliases. It stops the test on a mismatch, since the lookups by name
  // below rely on a complete list.
  ASSERT_EQ(list.size(), 57u);
  std::map<std::string, Value> byName;
  for (const Value& tool : list) {
    const std::string name = tool["name"];
    byName[name] = tool;
    EXPECT_FALSE(tool["title"].get<std::string>().empty()) << name;
    const Value& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object") << name;
    // Keys beyond the described ones stay allowed, so a typed schema does not turn away arguments
    // that it leaves out.
    EXPECT_EQ(schema["additionalProperties"], true) << name;
    EXPECT_TRUE(schema["required"].is_array()) << name;
    // Covers the top-level properties; fields inside a described object are sampled further down,
    // with the title inside "record".
    for (const auto& [key, property] : schema["properties"].items()) {
      EXPECT_TRUE(property["type"].is_string()) << name << "." << key;
      // The empty default turns an absent description into an ordinary failure of the next check,
      // with the tool and key in its message.
      std::string description = property.value("description", "");
      EXPECT_FALSE(description.empty()) << name << "." << key;
      EXPECT_EQ(description.find('\n'), std::string::npos) << name << "." << key;
    }
    for (const char* hint :
         {"destructiveHint", "idempotentHint", "openWorldHint", "readOnlyHint"}) {
      EXPECT_TRUE(tool["annotations"][hint].is_boolean()) << name << " " << hint;
    }
  }
  // The whole descriptor is compared as text. "required" is empty although a record must be
  // identified, because either "id" or "record_id" can do it and the list cannot express that
  // choice.
  EXPECT_EQ(toJSON(byName["get_record"]),
            R"({"annotations":{"destructiveHint":false,"idempotentHint":true,)"
            R"("openWorldHint":false,"readOnlyHint":true},)"
            R"("description":"Fetch one local record by id.",)"
            R"("inputSchema":{"additionalProperties":true,"properties":{)"
            R"("id":{"description":"identifier of the record","type":"string"},)"
            R"("record_id":{"description":"identifier of the record, when id is not given",)"
            R"("type":"string"}},"required":[],"type":"object"},)"
            R"("name":"get_record","title":"Get record"})");
  // Just the status is required: the record can be named by more than one key, as in get_record.
  EXPECT_EQ(toJSON(byName["transition_record"]["inputSchema"]["required"]), R"(["status"])");
  const Value& submit = byName["submit_record"]["inputSchema"]["properties"];
  EXPECT_EQ(toJSON(submit["tags"]["items"]), R"({"type":"string"})");
  EXPECT_EQ(toJSON(submit["status"]["enum"]),
            R"(["draft","active","accepted","resolved","superseded","deprecated"])");
  EXPECT_EQ(submit["record"]["properties"]["title"]["type"], "string");
  // Hints differ among tools that change the workspace. Running an action is marked destructive
  // and open to the outside, while submitting a record, which adds one, is not destructive and
  // correcting one, which rewrites it, is.
  EXPECT_EQ(toJSON(byName["run_action"]["annotations"]),
            R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":true,)"
            R"("readOnlyHint":false})");
  EXPECT_EQ(byName["submit_record"]["annotations"]["destructiveHint"], false);
  EXPECT_EQ(byName["correct_record"]["annotations"]["destructiveHint"], true);
  EXPECT_EQ(byName["find_actions"]["title"], "List actions (compatibility alias)");
  // Aliases share the schema of their tool, so apart from the name the title is what tells a host
  // that this is an alias.
  EXPECT_EQ(byName["find_actions"]["inputSchema"], byName["list_actions"]["inputSchema"]);
}

TEST_F(ToolSchemas, JSONTextIsDecodedWhereAListOrObjectIsWanted) {
  app->typedTools = true;
  // The described type decides what happens to each text. Tags are described as a list, so the
  // text becomes an array of two strings; metadata becomes an object; summary is described as
  // text, so "[1]" is left alone although it would parse as a list.
  Value stored = ok("submit_record", R"({"title":"T","body":"B","tags":"[\"a\",\"b\"]",
      "metadata":"{\"n\":1}","summary":"[1]"})");
  EXPECT_EQ(toJSON(stored["tags"]), R"(["a","b"])");
  EXPECT_EQ(toJSON(stored["metadata"]), R"({"n":1})");
  EXPECT_EQ(stored["summary"], "[1]") << "a text argument stays text";

  // Text that does not yield the wanted kind is passed on unchanged: the first case parses but to
  // an object, and the next two do not parse. In the last one decoding goes two levels deep, first
  // the record and then the tags inside it. The expected tags are JSON text, so a value kept as
  // text shows its quotes and escapes.
  struct Case {
    const char* arguments;
    const char* tags;
  } cases[] = {
      {R"({"title":"T","body":"B","tags":"{\"not\":\"a list\"}"})", R"("{\"not\":\"a list\"}")"},
      {R"({"title":"T","body":"B","tags":"[unclosed"})", R"("[unclosed")"},
      {R"({"title":"T","body":"B","tags":"solo"})", R"("solo")"},
      {R"({"record":"{\"title\":\"T\",\"body\":\"B\",\"tags\":\"[\\\"in\\\"]\"}"})", R"(["in"])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toJSON(ok("submit_record", c.arguments)["tags"]), c.tags) << c.arguments;
  }

  // The same App is switched back, so the setting is one that takes effect from the next call on.
  // The expected value below is a string of five characters, not a list with one element.
  app->typedTools = false;
  EXPECT_EQ(ok("submit_record", R"({"title":"T","body":"B","tags":"[\"a\"]"})")["tags"], R"(["a"])")
      << "without typed tools the text is kept as text";
}

}  // namespace
}  // namespace sorrel
