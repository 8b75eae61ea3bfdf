/*
 * Checks the read-only context tools: bootstrap, runtime status, relevant context, briefing and
 * context pack. Tests fill the collections with submit() for records or put() for raw objects,
 * call a tool through ok(), and compare lists by their titles, which shows order and membership at
 * once. Several cases pin down which argument names a tool reads and how its limit falls back,
 * since the tools differ there. open() restarts the app, its first argument enabling actions and
 * its second the compatibility tools.
 */
#include <gtest/gtest.h>

#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

using RecordContextTest = ToolCallTest;

// The "title" of each item of a list, joined.
std::string titles(const Value& list) {
  // Each title is followed by a space, the last one too, which is why the expected texts end in
  // one.
  std::string out;
  for (const Value& item : list) out += argString(item, "title") + " ";
  return out;
}

TEST_F(RecordContextTest, BootstrapGivesInstructionsAndEightOfEach) {
  // Titles hold a hyphen so a search for one cannot match inside a generated identifier.
  for (int i = 0; i < 10; ++i) submit("{\"title\":\"r-" + std::to_string(i) + "\",\"body\":\"b\"}");
  Value bootstrap = ok("sorrel.agent_bootstrap");
  EXPECT_EQ(bootstrap, ok("get_bootstrap"));
  EXPECT_EQ(bootstrap["workspace"], "local-agent");
  EXPECT_EQ(bootstrap["mode"], "local-only");
  EXPECT_EQ(bootstrap["task"], "");
  EXPECT_EQ(bootstrap["actions_enabled"], false);
  ASSERT_EQ(bootstrap["instructions"].size(), 6u);
  EXPECT_EQ(bootstrap["instructions"][0], "Call get_relevant_context before non-trivial work.");
  EXPECT_EQ(bootstrap["instructions"][5],
            "Do not assume hosted Tarnwick infrastructure, OAuth, billing, or Postgres exists in "
            "this local kit.");
  const Value& context = bootstrap["relevant_context"];
  EXPECT_EQ(context["query"], "");
  // All ten records match the empty task, but the bootstrap fixes the limit at 8 and keeps stored
  // order.
  EXPECT_EQ(titles(context["records"]), "r-0 r-1 r-2 r-3 r-4 r-5 r-6 r-7 ");
  for (const char* list : {"artifacts", "capabilities", "actions", "triggers"}) {
    EXPECT_EQ(context[list], Value::array()) << list;
  }
  // The task searches; a "limit" of the caller does not reach the context.
  Value task = ok("get_bootstrap", R"({"task":"R-3","limit":1,"q":"r-4"})");
  // The handler builds its context arguments from task alone, so q is dropped too; R-3 finds r-3
  // because case is ignored.
  EXPECT_EQ(task["task"], "R-3");
  EXPECT_EQ(titles(task["relevant_context"]["records"]), "r-3 ");
  open(true, false);
  EXPECT_EQ(ok("sorrel.agent_bootstrap")["actions_enabled"], true);
}

TEST_F(RecordContextTest, RuntimeStatus) {
  open(false, false);
  Value status = ok("runtime_status", R"({"anything":1})");
  EXPECT_EQ(status["status"], "ok");
  EXPECT_EQ(status["implementation"], "sorrel-local");
  EXPECT_EQ(status["version"], "0.2.0");
  EXPECT_EQ(status["workspace"], "local-agent");
  EXPECT_EQ(status["root"], dir.path());
  EXPECT_EQ(status["state_path"], dir.path() + "/workspaces/local-agent/sorrel.db");
  EXPECT_EQ(status["storage"], "sqlite");
  EXPECT_EQ(status["tool_count"], 46);
  EXPECT_EQ(status["compat_tools"], false);
  EXPECT_EQ(status["actions_enabled"], false);
  for (const char* count : {"record_count", "artifact_count", "capability_count", "action_count"}) {
    EXPECT_EQ(status[count], 0) << count;
  }
  EXPECT_EQ(status["updated_at"], app->state.updatedAt);
  // Fails when a field is added or removed; breakdown is not among the 15 because it must be asked
  // for.
  EXPECT_EQ(status.size(), 15u);

  submit(R"({"title":"T","body":"B","kind":"capability"})");
  put(app->state.capabilities, R"({"id":"c1"})");
  Value later = ok("runtime_status");
  EXPECT_EQ(later["record_count"], 1);
  // Only c1 counts: the record of kind capability sits in the records collection, which this field
  // leaves out.
  EXPECT_EQ(later["capability_count"], 1);
  EXPECT_EQ(later["updated_at"], app->state.updatedAt);
  open(true, true);
  later = ok("runtime_status");
  // The 46 core tools plus 11 aliases.
  EXPECT_EQ(later["tool_count"], 57);
  EXPECT_EQ(later["compat_tools"], true);
  EXPECT_EQ(later["actions_enabled"], true);
}

TEST_F(RecordContextTest, RuntimeStatusBreakdownCountsStatusesAndKinds) {
  submit(R"({"title":"a","body":"b","kind":"evidence","status":"active"})");
  submit(R"({"title":"b","body":"b","kind":"evidence","status":"draft"})");
  submit(R"({"title":"c","body":"b","kind":"decision","status":"active"})");
  submit(R"({"title":"d","body":"b","kind":"Capability","status":"draft"})");
  put(app->state.capabilities, R"({"id":"c1","status":"active"})");
  put(app->state.capabilities, R"({"id":"c2"})");
  put(app->state.runs, R"({"id":"run-1","status":"completed"})");
  put(app->state.runs, R"({"id":"run-2","status":"completed"})");
  put(app->state.fabric.receipts, R"({"id":"receipt-1","status":"manual"})");

  Value plain = ok("runtime_status");
  EXPECT_FALSE(plain.contains("breakdown"));
  // The text "no" and null count as off, just like false, and must leave the answer identical to
  // the last byte.
  for (const char* off :
       {R"({"breakdown":false})", R"({"breakdown":"no"})", R"({"breakdown":null})"}) {
    EXPECT_EQ(toJSON(ok("runtime_status", off)), toJSON(plain)) << off;
  }
  // Capabilities come to 3: c1 is active, c2 has no status and falls under the empty text, and
  // record d is a draft whose kind matches regardless of case. Record d is also one of the 4
  // records, where its kind keeps the capital letter.
  Value status = ok("runtime_status", R"({"breakdown":true})");
  EXPECT_EQ(toJSON(status["breakdown"]),
            R"({"action_receipts":{"count":1,"status":{"manual":1}},)"
            R"("capabilities":{"count":3,"status":{"":1,"active":1,"draft":1}},)"
            R"("records":{"count":4,"kind":{"Capability":1,"decision":1,"evidence":2},)"
            R"("status":{"active":2,"draft":2}},)"
            R"("runs":{"count":2,"status":{"completed":2}}})");
  status.erase("breakdown");
  EXPECT_EQ(toJSON(status), toJSON(plain));
}

TEST_F(RecordContextTest, RelevantContextSearchesEveryCollection) {
  submit(R"({"title":"deploy record","body":"b"})");
  submit(R"({"title":"capability record","body":"deploy","kind":"Capability"})");
  submit(R"({"title":"other","body":"b"})");
  put(app->state.artifacts, R"({"title":"deploy artifact"})");
  put(app->state.capabilities, R"({"title":"deploy capability"})");
  put(app->state.capabilities, R"({"title":"unrelated capability"})");
  put(app->state.actions, R"({"title":"Deploy action"})");
  put(app->state.triggers, R"({"title":"deploy trigger"})");
  // task is read before query, so "nothing" is never searched for.
  Value context = ok("get_relevant_context", R"({"query":"nothing","task":"DEPLOY"})");
  EXPECT_EQ(context["query"], "DEPLOY");
  EXPECT_EQ(titles(context["records"]), "deploy record capability record ");
  EXPECT_EQ(titles(context["artifacts"]), "deploy artifact ");
  // The capabilities collection comes first and matching capability records follow, so one record
  // appears in two lists of the same context.
  EXPECT_EQ(titles(context["capabilities"]), "deploy capability capability record ");
  EXPECT_EQ(titles(context["actions"]), "Deploy action ");
  EXPECT_EQ(titles(context["triggers"]), "deploy trigger ");
  // text is the last name tried, used here because task, q and query are absent.
  EXPECT_EQ(ok("get_relevant_context", R"({"text":"other"})")["query"], "other");
}

TEST_F(RecordContextTest, ContextLimits) {
  // 210 is above the ceiling of 200, so the third case shows the cut. Zero falls back to the
  // default of 12, and a number given as text is read as a number.
  for (int i = 0; i < 210; ++i) {
    EXPECT_TRUE(app->state.records.append(json(R"({"title":"t"})")).ok());
  }
  struct Case {
    const char* args;
    size_t length;
  } cases[] = {
      {R"({})", 12}, {R"({"limit":0})", 12}, {R"({"limit":500})", 200}, {R"({"limit":"7"})", 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(ok("get_relevant_context", c.args)["records"].size(), c.length) << c.args;
  }
}

TEST_F(RecordContextTest, BriefingIsNewestFirst) {
  for (const char* title : {"one", "two", "three"}) {
    submit(std::string("{\"title\":\"") + title + "\",\"body\":\"b\"}");
  }
  put(app->state.runs, R"({"title":"run1"})");
  put(app->state.runs, R"({"title":"run2"})");
  put(app->state.proposals, R"({"title":"p"})");
  Value briefing = ok("get_briefing");
  EXPECT_EQ(briefing["workspace"], "local-agent");
  EXPECT_EQ(titles(briefing["records"]), "three two one ");
  EXPECT_EQ(titles(briefing["runs"]), "run2 run1 ");
  EXPECT_EQ(titles(briefing["proposals"]), "p ");
  // The briefing does not search: q is ignored and the two newest records are returned.
  EXPECT_EQ(titles(ok("get_briefing", R"({"limit":2,"q":"one"})")["records"]), "three two ");
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(app->state.records.append(json(R"({"title":"t"})")).ok());
  }
  // A negative limit means the default, here 12 of the 23 records now held.
  EXPECT_EQ(ok("get_briefing", R"({"limit":-1})")["records"].size(), 12u);
}

TEST_F(RecordContextTest, ContextPack) {
  submit(R"({"title":"capability record","body":"b","kind":"Capability"})");
  for (int i = 0; i < 12; ++i) {
    std::string n = std::to_string(i);
    put(app->state.capabilities, "{\"title\":\"cap" + n + "\"}");
    put(app->state.actions, "{\"title\":\"act" + n + "\"}");
    put(app->state.runs, "{\"title\":\"run" + n + "\"}");
  }
  // "text" searches the context lists only; the pack lists everything, up to 10.
  Value pack = ok("get_context_pack", R"({"text":"cap1"})");
  EXPECT_EQ(pack["context"]["query"], "cap1");
  // The match is by part of the text, so cap1 also finds cap10 and cap11.
  EXPECT_EQ(titles(pack["context"]["capabilities"]), "cap1 cap10 cap11 ");
  EXPECT_EQ(pack["capabilities"].size(), 10u);
  EXPECT_EQ(pack["actions"].size(), 10u);
  EXPECT_EQ(titles(pack["recent_runs"]), "run11 run10 run9 run8 run7 run6 run5 run4 run3 run2 ");
  // The one record's title starts with "cap" but does not contain cap1.
  EXPECT_EQ(pack["context"]["records"], Value::array());

  // A record of kind capability is never among the pack's capabilities.
  Value query = ok("get_context_pack", R"({"q":"capability","limit":3})");
  EXPECT_EQ(titles(query["context"]["capabilities"]), "capability record ");
  // Titles such as cap0 do not contain the word capability, so the pack's own list is empty;
  // recent_runs takes no query and still fills its limit of 3.
  EXPECT_EQ(query["capabilities"], Value::array());
  EXPECT_EQ(query["recent_runs"].size(), 3u);

  Value limited = ok("get_context_pack", R"({"task":"act","limit":2})");
  // All 12 actions match act, and the one limit cuts both lists to the first two.
  EXPECT_EQ(titles(limited["actions"]), "act0 act1 ");
  EXPECT_EQ(limited["context"]["actions"].size(), 2u);
}

}  // namespace
}  // namespace sorrel
