/*
 * Calls the run tools by name and pins both what they reply and what they leave in the state. A
 * test starts a run, keeps the id from the reply and passes it to later calls under "id" or
 * "run_id"; `ok` yields the reply of a call that works, `error` the message of one that fails.
 * Several tests then read the collections back with `rowsByID`, because a stored row can differ
 * from the reply and because steps are kept both in the run and as rows of their own.
 */
#include "actions/runs.h"

#include <gtest/gtest.h>

#include "server/tool_call_fixture.h"

namespace sorrel::action_testing {
namespace {

// GoogleTest builds a fresh fixture object for each test. The exact counts below hold only while
// no run carries over from another test.
class Runs : public ToolCallTest {};

TEST_F(Runs, StartBuildsARunningRun) {
  Value bare = ok("start_capability_run");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(argString(bare, "id").rfind("run_", 0), 0u);
  EXPECT_EQ(bare["kind"], "capability_run");
  // The default title is a fixed prefix followed by the capability identifier, so without one it
  // ends in the space.
  EXPECT_EQ(bare["title"], "Capability run: ");
  EXPECT_EQ(bare["capability_id"], "");
  EXPECT_EQ(bare["ability_id"], "");
  EXPECT_EQ(bare["input"], emptyObject());
  EXPECT_EQ(bare["status"], "running");
  EXPECT_EQ(bare["steps"], Value::array());
  EXPECT_EQ(bare["created_at"], bare["updated_at"]);
  // The reply leaves out the workspace, although the stored row checked at the end of this test
  // has it.
  EXPECT_FALSE(bare.contains("workspace"));

  Value titled =
      ok("start_ability_run", R"({"ability_id":"cap-1","title":"Mine","input":{"a":1}})");
  EXPECT_EQ(titled["title"], "Mine");
  EXPECT_EQ(titled["capability_id"], "cap-1");
  // The identifier was given only as "ability_id", yet it must appear under both names.
  EXPECT_EQ(titled["ability_id"], "cap-1");
  EXPECT_EQ(titled["input"], json(R"({"a":1})"));
  EXPECT_EQ(ok("start_capability_run", R"({"id":"c","input":[1]})")["title"], "Capability run: c");
  // When both are given, "capability_id" wins over "id".
  EXPECT_EQ(ok("start_capability_run", R"({"capability_id":"x","id":"y"})")["capability_id"], "x");

  auto stored = rowsByID("runs");
  // Four calls started a run: the two kept in variables and the two made inside the expectations.
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.at(bare["id"])["workspace"], "local-agent");
}

TEST_F(Runs, StepsAreAppendedAndProjectedIntoRunSteps) {
  std::string id = ok("start_capability_run")["id"];
  // The raw string stops just after the quote that opens the value, so the id and then the closing
  // quote and brace are added by hand.
  Value first = ok("record_run_step", R"({"run_id":")" + id + "\"}");
  ASSERT_EQ(first["steps"].size(), 1u);
  EXPECT_EQ(first["steps"][0]["label"], "step");
  EXPECT_EQ(first["steps"][0]["payload"], emptyObject());
  EXPECT_TRUE(first["steps"][0].contains("at"));
  ok("record_run_step", R"({"id":")" + id + R"(","label":"second","payload":{"k":"<v>"}})");
  Value third = ok("record_run_step", R"({"run_id":")" + id + R"(","label":"third","payload":5})");
  EXPECT_EQ(third["steps"].size(), 3u);
  // A payload that is not an object, here 5, is recorded as an empty object and does not fail the
  // call.
  EXPECT_EQ(third["steps"][2]["payload"], emptyObject());

  auto steps = rowsByID("run_steps");
  ASSERT_EQ(steps.size(), 3u);
  // A step row's id is the run's id, "_step_" and the step's position counted from 1; its title is
  // the step's label.
  EXPECT_EQ(steps.at(id + "_step_1")["title"], "step");
  EXPECT_EQ(steps.at(id + "_step_2")["title"], "second");
  EXPECT_EQ(steps.at(id + "_step_2")["payload"], json(R"({"k":"<v>"})"));
  EXPECT_EQ(steps.at(id + "_step_3")["title"], "third");
  EXPECT_EQ(rowsByID("runs").at(id)["steps"].size(), 3u);
}

TEST_F(Runs, ARunWhoseStepsAreNotAListStartsOver) {
  // Put straight into the collection, since a run made by the start tool begins with a proper
  // list.
  put(app->state.runs, R"({"id":"odd","steps":"broken"})");
  Value run = ok("record_run_step", R"({"id":"odd","label":"only"})");
  ASSERT_EQ(run["steps"].size(), 1u);
  EXPECT_EQ(run["steps"][0]["label"], "only");
}

TEST_F(Runs, CompleteSetsStatusOutputAndTime) {
  std::string id = ok("start_capability_run")["id"];
  Value done = ok("complete_capability_run", R"({"run_id":")" + id + "\"}");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["output"], emptyObject());
  EXPECT_EQ(done["completed_at"], done["updated_at"]);
  // A run can be completed again: the new status and output replace the old ones, and the status
  // is free text kept with its capitals.
  Value again =
      ok("complete_run", R"({"id":")" + id + R"(","status":"Partly Done","output":{"n":2}})");
  EXPECT_EQ(again["status"], "Partly Done");
  EXPECT_EQ(again["output"], json(R"({"n":2})"));
  // Steps may still be recorded after completion.
  EXPECT_EQ(ok("record_run_step", R"({"id":")" + id + "\"}")["status"], "Partly Done");

  // The status filter ignores case, while the reply and the stored row keep the spelling given.
  Value listed = ok("list_runs", R"({"status":"partly done"})");
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["runs"][0]["id"], id);
  EXPECT_EQ(rowsByID("runs").at(id)["status"], "Partly Done");
}

TEST_F(Runs, ListFiltersCountsAndLimitsOldestFirst) {
  std::vector<std::string> ids;
  for (const char* capability : {"alpha", "alpha", "alpha", "beta"}) {
    ids.push_back(ok("start_capability_run",
                     std::string(R"({"capability_id":")") + capability + "\"}")["id"]);
  }
  Value limited = ok("list_runs", R"({"q":"alpha","limit":1})");
  // The count covers every match before the limit is applied: three runs match "alpha", one is
  // returned, and it is the oldest.
  EXPECT_EQ(limited["count"], 3);
  ASSERT_EQ(limited["runs"].size(), 1u);
  EXPECT_EQ(limited["runs"][0]["id"], ids[0]);
  EXPECT_EQ(ok("list_runs")["count"], 4);
  // "task" serves as the search text here and, like the status, matches whatever its case.
  EXPECT_EQ(ok("list_runs", R"({"task":"BETA","status":"RUNNING"})")["count"], 1);
  Value none = ok("list_runs", R"({"status":"completed"})");
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["runs"], Value::array());
}

TEST_F(Runs, FetchingMatchesOnlyTheIdentifier) {
  std::string id = ok("start_capability_run", R"({"capability_id":"cap","title":"Named"})")["id"];
  EXPECT_EQ(ok("get_run", R"({"id":")" + id + "\"}")["id"], id);
  EXPECT_EQ(ok("get_run", R"({"run_id":")" + id + "\"}")["id"], id);
  struct Case {
    const char* tool;
    const char* arguments;
    const char* error;
  };
  // A row without an identifier must not be what a call with an empty id finds; the "{}" cases
  // below depend on it.
  put(app->state.runs, R"({"title":"no identifier"})");
  for (Case c : std::vector<Case>{{"get_run", R"({"id":"Named"})", "run not found: Named"},
                                  {"get_run", R"({"id":"cap"})", "run not found: cap"},
                                  {"get_run", "{}", "run not found: "},
                                  {"record_run_step", R"({"run_id":"x"})", "run not found: x"},
                                  {"complete_capability_run", "{}", "run not found: "}}) {
    EXPECT_EQ(error(c.tool, c.arguments), c.error);
  }
}

}  // namespace
}  // namespace sorrel::action_testing
