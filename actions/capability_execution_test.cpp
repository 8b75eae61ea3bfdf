/*
 * Drives run_capability through the tool-call fixture, and capabilityActions directly, against
 * capabilities placed in the app's state. Most tests follow one run through its traces: the
 * returned run with its steps, the summaries under output, the stored rows, and the evidence row
 * that names the run. Two kinds of failure are kept apart: an action that returns an error, and a
 * process that ran but ended with a failure status. Tests that start scripts call open(true)
 * first; the others work with execution off, where manual actions still complete. The last test
 * adds a second app on the same directory, driven from a thread.
 */
#include "actions/capability_execution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "actions/action_execution.h"
#include "server/tool_call_fixture.h"

namespace sorrel::action_testing {
namespace {

class CapabilityExecution : public ToolCallTest {
 protected:
  // Scans the evidence rows for the one whose run_id matches. A missing row marks the test failed
  // but returns an empty object, so the caller's later checks still run and report.
  Object evidenceFor(const std::string& runID) {
    for (auto& [id, evidence] : rowsByID("fabric_evidence")) {
      if (evidence["run_id"] == runID) return evidence;
    }
    ADD_FAILURE() << "no evidence for " << runID;
    return emptyObject();
  }
};

TEST_F(CapabilityExecution, ExecutionRulesInOrder) {
  struct Case {
    const char* status;
    const char* arguments;  // besides the key
    const char* error;      // empty: the run goes ahead
  };
  // The rows follow the order of checks in checkRunnable: revoked, deprecated and superseded are
  // refused whatever permission is given. Status is compared by exact case, so "Active" ends in
  // the draft refusal, and an empty status does too. allow_testing counts only inside
  // authorization, and an authorization that is a string is read as an empty object. " Yes ", 1
  // and "on" all count as true.
  std::vector<Case> cases = {
      {"revoked", R"("allow_draft_run":true)", "revoked capability cannot run"},
      {"deprecated", R"("authorization":{"allow_testing":true})",
       "deprecated or superseded capability should not run"},
      {"superseded", "", "deprecated or superseded capability should not run"},
      {"active", "", ""},
      {"Active", "", "draft/testing capability requires explicit allow_draft_run authorization"},
      {"draft", "", "draft/testing capability requires explicit allow_draft_run authorization"},
      {"testing", R"("allow_testing":true)",
       "draft/testing capability requires explicit allow_draft_run authorization"},
      {"", R"("allow_draft_run":false)",
       "draft/testing capability requires explicit allow_draft_run authorization"},
      {"draft", R"("allow_draft_run":true)", ""},
      {"draft", R"("allow_draft_run":" Yes ")", ""},
      {"testing", R"("allow_draft_run":1)", ""},
      {"testing", R"("authorization":{"allow_testing":true})", ""},
      {"", R"("authorization":{"allow_draft_run":"on"})", ""},
      {"draft", R"("authorization":"allow_testing")",
       "draft/testing capability requires explicit allow_draft_run authorization"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new id for each row, so that the lookup cannot find the capability of an earlier row.
    std::string id = "cap" + std::to_string(n++);
    // The purpose text gives every capability one manual action, which completes with execution
    // off, so an accepted row always ends completed.
    Object capability = {{"id", id}, {"status", c.status}, {"purpose", "P"}};
    EXPECT_TRUE(app->state.capabilities.append(capability).ok());
    // The comma is added only when a fragment follows: the first row gives
    // {"id":"cap0","allow_draft_run":true}, the fourth just {"id":"cap3"}.
    std::string arguments =
        R"({"id":")" + id + "\"" + (*c.arguments ? "," : "") + c.arguments + "}";
    // The status check comes before startAbilityRun, so a refusal must leave this count unchanged.
    size_t runsBefore = app->state.runs.size();
    auto result = run("run_capability", arguments);
    if (*c.error == 0) {
      ASSERT_TRUE(result.ok()) << arguments << ": " << result.message();
      EXPECT_EQ((*result)["status"], "completed");
    } else {
      ASSERT_FALSE(result.ok()) << arguments;
      EXPECT_EQ(result.message(), c.error) << arguments;
      EXPECT_EQ(app->state.runs.size(), runsBefore) << "no run for a refused capability";
    }
  }
  // With no key the lookup gets an empty string, which has its own error text, different from that
  // of an unknown name.
  EXPECT_EQ(error("run_capability"), "capability id is required");
  EXPECT_EQ(error("run_capability", R"({"name":"nope"})"), "capability not found: nope");
}

TEST_F(CapabilityExecution, NothingToRunCompletesAtOnce) {
  // The id "ghost" names no stored action and is skipped, and there is no steps, body or purpose
  // text to fall back on. The action list is empty, the loop never runs and the failed flag stays
  // false.
  put(app->state.capabilities, R"({"id":"empty","status":"active","action_ids":["ghost"]})");
  Value run = ok("run_capability", R"({"capability_id":"empty","input":{"x":1}})");
  EXPECT_EQ(run["status"], "completed");
  EXPECT_EQ(run["steps"], Value::array());
  // The run's own steps stay the empty array it was started with, while the output holds null,
  // which runCapability puts in place of an empty summary list.
  EXPECT_EQ(run["output"], json(R"({"steps":null})"));
  EXPECT_EQ(run["input"], json(R"({"x":1})"));
  // Without a title the capability's id takes its place, here and in the evidence title.
  EXPECT_EQ(run["title"], "Capability run: empty");
  EXPECT_TRUE(run.contains("completed_at"));
  Object evidence = evidenceFor(run["id"]);
  EXPECT_EQ(evidence["kind"], "run_evidence");
  EXPECT_EQ(evidence["status"], "completed");
  EXPECT_EQ(evidence["title"], "Capability run evidence: empty");
  EXPECT_EQ(evidence["capability_id"], "empty");
  EXPECT_EQ(rowsByID("runs").at(run["id"])["status"], "completed");
}

TEST_F(CapabilityExecution, TextBecomesOneManualStepEvenWhilePolicyIsOff) {
  // The three names differ on purpose: the lookup uses "docs", the run title uses "Docs", and the
  // manual action's id is built from "doc".
  put(app->state.capabilities,
      R"({"id":"doc","name":"docs","title":"Docs","status":"active","purpose":"Write it"})");
  Value run = ok("run_capability", R"({"name":"docs"})");
  EXPECT_EQ(run["status"], "completed");
  EXPECT_EQ(run["title"], "Capability run: Docs");
  ASSERT_EQ(run["steps"].size(), 1u);
  EXPECT_EQ(run["steps"][0]["label"], "action:doc.manual");
  EXPECT_EQ(run["steps"][0]["payload"],
            json(R"({"action_id":"doc.manual","status":"manual","instructions":"Write it"})"));
  Value summary = run["output"]["steps"][0];
  EXPECT_EQ(summary["status"], "completed");
  EXPECT_EQ(summary["action_id"], "doc.manual");
  EXPECT_EQ(evidenceFor(run["id"])["title"], "Capability run evidence: Docs");
  auto steps = rowsByID("run_steps");
  // Step rows are keyed by the run's id, "_step_" and a number that starts at 1.
  EXPECT_EQ(steps.at(argString(run, "id") + "_step_1")["title"], "action:doc.manual");
}

TEST_F(CapabilityExecution, ActionListOrderAndFallbacks) {
  put(app->state.actions, R"({"id":"stored","name":"by-name","type":"manual"})");
  // The string and the number in actions are dropped because they are not objects, and "missing"
  // because no stored action answers to it. "by-name" is a name, not an id, yet it finds the
  // action "stored". As two actions remain, the steps text is not used.
  Object capability = json(
      R"({"id":"c","actions":[{"id":"inline"},"skip",3],"action_ids":["missing","by-name"],"steps":["a","b"]})");
  ObjectList actions = capabilityActions(*app, capability);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0], json(R"({"id":"inline"})"));
  EXPECT_EQ(actions[1]["id"], "stored");
  // steps comes before body, and the array is turned into the single text "[a b]". The capability
  // has no title, so its id "c" is used.
  ObjectList fromSteps =
      capabilityActions(*app, json(R"({"id":"c","steps":["a","b"],"body":"B"})"));
  ASSERT_EQ(fromSteps.size(), 1u);
  EXPECT_EQ(fromSteps[0],
            json(R"({"id":"c.manual","type":"manual","instructions":"[a b]","title":"c"})"));
  EXPECT_EQ(
      capabilityActions(*app, json(R"({"id":"c","body":"B","purpose":"P"})"))[0]["instructions"],
      "B");
  // No action answers to the plain string, and no text is left for a manual one, so the list is
  // empty.
  EXPECT_TRUE(capabilityActions(*app, json(R"({"id":"c","action_ids":"missing"})")).empty());
}

TEST_F(CapabilityExecution, PolicyOffStopsAtTheFirstCommandAction) {
  put(app->state.capabilities, R"({"id":"ops","status":"active","actions":[
      {"id":"build","command":"make"},{"id":"after","type":"manual"}]})");
  // The call itself succeeds: a failing action shows in the run's status, not as an error of
  // run_capability.
  Value run = ok("run_capability", R"({"id":"ops"})");
  EXPECT_EQ(run["status"], "failed");
  // One step, not two: the loop stops after "build", so "after" is never tried.
  ASSERT_EQ(run["steps"].size(), 1u);
  Value summary = run["output"]["steps"][0];
  EXPECT_EQ(summary["label"], "action:build");
  EXPECT_EQ(summary["status"], "failed");
  EXPECT_EQ(summary["payload"]["error"], kExecutionDisabled);
  // When an action returns an error there is no result to show, so the payload holds the error
  // text and the action as it was given.
  EXPECT_EQ(summary["payload"]["action"], json(R"({"id":"build","command":"make"})"));
  EXPECT_EQ(run["output"]["steps"].size(), 1u);
  EXPECT_EQ(evidenceFor(run["id"])["status"], "failed");
}

TEST_F(CapabilityExecution, AFailedProcessStopsTheRunButItsStepCompleted) {
  open(true);
  put(app->state.actions, R"({"id":"second","type":"script","script":"echo $SORREL_INPUT_WHO"})");
  // The inline action runs before the one named in action_ids. It changes its own
  // SORREL_INPUT_WHO, and the second script must still print "me", since a process cannot change
  // the environment of a later one and each action gets its own copy of the input.
  put(app->state.capabilities, R"({"id":"flow","status":"testing","actions":[
      {"name":"first","type":"script","script":"echo $SORREL_INPUT_WHO; export SORREL_INPUT_WHO=changed"}],
      "action_ids":["second"]})");
  Value run = ok("run_capability",
                 R"({"id":"flow","authorization":{"allow_draft_run":true},"input":{"who":"me"}})");
  EXPECT_EQ(run["status"], "completed");
  ASSERT_EQ(run["output"]["steps"].size(), 2u);
  EXPECT_EQ(run["output"]["steps"][0]["label"], "action:first");
  EXPECT_EQ(run["output"]["steps"][0]["action_id"], "first");
  EXPECT_EQ(run["output"]["steps"][0]["payload"]["output"], "me\n");
  EXPECT_EQ(run["output"]["steps"][1]["payload"]["output"], "me\n");

  put(app->state.capabilities, R"({"id":"broken","status":"active","actions":[
      {"title":"Fails","type":"script","script":"echo no; exit 3"},{"id":"never","type":"manual"}]})");
  Value failed = ok("run_capability", R"({"id":"broken"})");
  EXPECT_EQ(failed["status"], "failed");
  ASSERT_EQ(failed["output"]["steps"].size(), 1u);
  Value summary = failed["output"]["steps"][0];
  EXPECT_EQ(summary["label"], "action:Fails");
  // The label may fall back to the title, but action_id is taken from id or name only, so here it
  // is empty.
  EXPECT_EQ(summary["action_id"], "");
  // The summary says completed because the action returned a result; the exit code 3 shows in the
  // payload's status. That inner status is what fails the run and keeps "never" from starting.
  EXPECT_EQ(summary["status"], "completed");
  EXPECT_EQ(summary["payload"]["status"], "failed");
  EXPECT_EQ(summary["payload"]["error"], "exit status 3");
  EXPECT_EQ(evidenceFor(failed["id"])["status"], "failed");
  EXPECT_EQ(rowsByID("runs").at(failed["id"])["status"], "failed");
  // Two steps from "flow" and one from "broken".
  EXPECT_EQ(rowsByID("run_steps").size(), 3u);
}

// While a capability's action runs, another process records a step on the
// same run: the stored run keeps both steps, the capability's own included,
// and ends completed.
TEST_F(CapabilityExecution, AStepAnotherProcessRecordsMeanwhileIsKept) {
  open(true);
  // The script loops until this file exists, which holds the action open until the peer has had
  // its turn.
  const std::string flag = dir / "peer-done";
  put(app->state.capabilities,
      R"({"id":"slow","status":"active","actions":[{"name":"wait","type":"script",)"
      R"("script":"while [ ! -f )" + flag + R"( ]; do sleep 0.01; done; echo done"}]})");
  auto made = newApp(dir.path(), "", {false, true});
  ASSERT_TRUE(made.ok()) << made.message();
  std::unique_ptr<App> peer = std::move(*made);
  // This text doubles as the loop's "keep trying" mark. If no run shows up in 3000 tries, at least
  // 15 seconds of sleeping, it is left in place and the check after the join reports it.
  std::string peerError = "the run never appeared";
  std::thread other([&] {
    // The peer waits (bounded) for the run, records its step, then lets the action end.
    for (int i = 0; i < 3000 && peerError == "the run never appeared"; ++i) {
      Object none = emptyObject();
      auto listed = callTool(*peer, "list_runs", &none);
      if (listed.ok() && !(*listed)["runs"].empty()) {
        Object step = {{"run_id", (*listed)["runs"][0]["id"]}, {"label", "from the peer"}};
        auto recorded = callTool(*peer, "record_run_step", &step);
        peerError = recorded.ok() ? "" : recorded.message();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Written whether or not the peer succeeded: without the file the script would loop on and the
    // main thread would wait for it. The temporary stream closes at the end of the statement.
    std::ofstream(flag) << "done";
  });
  Value run = ok("run_capability", R"({"id":"slow"})");
  // The join must come before peerError is read, as the other thread writes it without a lock.
  other.join();
  EXPECT_EQ(peerError, "");
  Object stored = rowsByID("runs").at(run["id"]);
  EXPECT_EQ(stored["status"], "completed");
  std::vector<std::string> labels;
  for (const Value& step : stored["steps"]) labels.push_back(step["label"]);
  // The peer's step is first because it was recorded before the action could end; the capability's
  // own step is added after its action returns.
  EXPECT_EQ(labels, (std::vector<std::string>{"from the peer", "action:wait"}));
}

}  // namespace
}  // namespace sorrel::action_testing
