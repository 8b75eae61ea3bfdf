/*
 * Runs actions through run_action and through direct calls to executeRegisteredAction, then
 * compares the results and, for run_action, the stored receipts. Execution is off when a test
 * begins, so tests that start programs first call open(true). The programs are real ones such as
 * sh and cat, and the expected output is what they print. The time limit and the environment are
 * also tested on their own, without starting a process.
 */
#include "actions/action_execution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "server/tool_call_fixture.h"

namespace sorrel::action_testing {
namespace {

class ActionExecution : public ToolCallTest {
 protected:
  // Stores the actions used below, as create_action would have left them.
  void storeActions() {
    put(app->state.actions, R"({"id":"guide","name":"howto","type":"manual","body":"Do it"})");
    put(app->state.actions, R"({"id":"hello","name":"greet","type":"script","script":"echo hi"})");
    // With no type, this one takes the default of command, so it needs execution to be enabled.
    put(app->state.actions, R"({"id":"untyped","command":"true"})");
  }
};

// A manual action starts no process, so the execution switch does not stop it, and it leaves a
// receipt like other runs. The call uses the name: the result reports the id guide, while the
// receipt keeps howto.
TEST_F(ActionExecution, ManualActionsRunWhilePolicyIsOff) {
  storeActions();
  Value result = ok("run_action", R"({"name":"howto"})");
  EXPECT_EQ(result, json(R"({"action_id":"guide","status":"manual","instructions":"Do it"})"));
  auto receipts = rowsByID("receipts");
  ASSERT_EQ(receipts.size(), 1u);
  const Object& receipt = receipts.begin()->second;
  EXPECT_EQ(receipts.begin()->first.rfind("receipt_", 0), 0u);
  EXPECT_EQ(receipt["kind"], "action_receipt");
  EXPECT_EQ(receipt["status"], "manual");
  EXPECT_EQ(receipt["title"], "Action run: howto");
  EXPECT_EQ(receipt["action_id"], "howto");
  EXPECT_EQ(receipt["result"], result);
  EXPECT_EQ(receipt["workspace"], "local-agent");
}

TEST_F(ActionExecution, PolicyOffRefusesEveryOtherActionWithoutAReceipt) {
  storeActions();
  // One action has a type and the other has none; both are refused, whether found by id or by
  // action_id.
  for (const char* key : {R"({"id":"hello"})", R"({"action_id":"untyped"})"}) {
    EXPECT_EQ(error("run_action", key), kExecutionDisabled);
  }
  // The policy comes before the check for a program.
  Object noCommand = {{"type", "command"}};
  auto refused = executeRegisteredAction(*app, noCommand, emptyObject());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), kExecutionDisabled);
  // The refusal returns before the receipt is built, so the table stays empty.
  EXPECT_EQ(rowsByID("receipts").size(), 0u);
  // An unknown key is reported as not found even with execution off, because the lookup comes
  // before the policy check.
  EXPECT_EQ(error("run_trigger", R"({"id":"missing"})"), "action not found: missing");
  EXPECT_EQ(error("run_action"), "action not found: ");
}

TEST_F(ActionExecution, ManualInstructionsFallBack) {
  struct Case {
    const char* action;
    const char* instructions;
  };
  // The order is instructions, body, description, then empty text. None of the cases has an id, so
  // action_id is empty too.
  for (Case c : std::vector<Case>{{R"({"type":"manual","instructions":"I","body":"B"})", "I"},
                                  {R"({"type":"manual","body":"B","description":"D"})", "B"},
                                  {R"({"type":"manual","description":"D"})", "D"},
                                  {R"({"type":"manual"})", ""}}) {
    auto result = executeRegisteredAction(*app, json(c.action), emptyObject());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ((*result)["instructions"], c.instructions);
    EXPECT_EQ((*result)["action_id"], "");
  }
}

TEST_F(ActionExecution, StartedProcessResults) {
  open(true);
  struct Case {
    const char* action;
    const char* result;
  };
  // The cases cover how program, args and script combine. A script without a command runs as sh
  // -s, while cat simply echoes the script it receives as input. Missing args are reported as
  // null, but [] stays []. The number 2 becomes "2", and the single string "-s" becomes a list of
  // one. In the last case sh has its own arguments, so the script is not executed.
  std::vector<Case> cases = {
      {R"({"id":"s","type":"script","script":"echo hi"})",
       R"({"action_id":"s","type":"script","command":"sh","args":["-s"],"status":"completed","output":"hi\n"})"},
      {R"({"type":"script","command":"cat","script":"echo hi"})",
       R"({"action_id":"","type":"script","command":"cat","args":null,"status":"completed","output":"echo hi"})"},
      {R"({"type":"command","command":"cat","args":[],"script":"text"})",
       R"({"action_id":"","type":"command","command":"cat","args":[],"status":"completed","output":"text"})"},
      {R"({"command":"sh","args":["-c","echo $0 $1","x",2]})",
       R"({"action_id":"","type":"command","command":"sh","args":["-c","echo $0 $1","x","2"],"status":"completed","output":"x 2\n"})"},
      {R"({"type":"job","command":"sh","args":"-s","script":"echo out; exit 3"})",
       R"({"action_id":"","type":"job","command":"sh","args":["-s"],"status":"failed","output":"out\n","error":"exit status 3"})"},
      {R"({"type":"script","command":"sh","args":["-c","echo $0","arg"],"script":"echo ignored"})",
       R"({"action_id":"","type":"script","command":"sh","args":["-c","echo $0","arg"],"status":"completed","output":"arg\n"})"},
  };
  for (const Case& c : cases) {
    auto result = executeRegisteredAction(*app, json(c.action), emptyObject());
    ASSERT_TRUE(result.ok()) << c.action << ": " << result.message();
    EXPECT_EQ(*result, json(c.result)) << c.action;
  }
  // Only the script type falls back to sh; a command action without a program is an error, not a
  // failed result.
  auto noCommand = executeRegisteredAction(*app, json(R"({"type":"command"})"), emptyObject());
  ASSERT_FALSE(noCommand.ok());
  EXPECT_EQ(noCommand.message(), "registered action has no command");
}

// A missing working directory and an unknown program both count as failed runs, not failed calls.
// The result has empty output and a non-empty error, and each attempt leaves a receipt.
TEST_F(ActionExecution, StartFailuresAreFailedResultsWithReceipts) {
  open(true);
  put(app->state.actions,
      R"({"id":"nowhere","type":"command","command":"pwd","cwd":"/no/such/dir"})");
  put(app->state.actions, R"({"id":"absent","command":"no-such-program-xyz"})");
  for (const char* id : {"nowhere", "absent"}) {
    Value result = ok("run_action", std::string(R"({"id":")") + id + "\"}");
    EXPECT_EQ(result["status"], "failed");
    EXPECT_EQ(result["output"], "");
    EXPECT_FALSE(argString(result, "error").empty());
  }
  auto receipts = rowsByID("receipts");
  ASSERT_EQ(receipts.size(), 2u);
  for (auto& [id, receipt] : receipts) EXPECT_EQ(receipt["status"], "failed");
}

TEST_F(ActionExecution, TimeLimits) {
  struct Case {
    const char* action;
    int seconds;
  };
  // Values outside 1 to 600 return to 120 instead of moving to the nearest bound, so 601 gives
  // 120. The text "30" is read as a number, and 2.9 loses its fraction.
  for (Case c : std::vector<Case>{{"{}", 120},
                                  {R"({"timeout_seconds":0})", 120},
                                  {R"({"timeout_seconds":-5})", 120},
                                  {R"({"timeout_seconds":601})", 120},
                                  {R"({"timeout_seconds":"soon"})", 120},
                                  {R"({"timeout_seconds":600})", 600},
                                  {R"({"timeout_seconds":"30"})", 30},
                                  {R"({"timeout_seconds":2.9})", 2},
                                  {R"({"timeout_seconds":1})", 1}}) {
    EXPECT_EQ(actionTimeoutSeconds(json(c.action)), c.seconds) << c.action;
  }
  open(true);
  // The script would sleep for 20 seconds, so the limit of one second ends it. Output written
  // before the kill is kept.
  auto result = executeRegisteredAction(
      *app, json(R"({"type":"script","script":"echo started; sleep 20","timeout_seconds":1})"),
      emptyObject());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)["status"], "failed");
  EXPECT_EQ((*result)["error"], "signal: killed");
  EXPECT_EQ((*result)["output"], "started\n");
}

TEST_F(ActionExecution, InputValuesBecomeEnvironmentVariables) {
  // Each key is made into a valid variable name in capitals, so my-key becomes MY_KEY. Values that
  // are not strings are written in their text form: 1000000 becomes 1e+06 and null becomes <nil>.
  std::vector<std::string> env = actionEnvironment(
      json(R"({"my-key":5,"flag":true,"big":1000000,"none":null,"text":"a b","path":"/x"})"));
  auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  for (const char* entry :
       {"SORREL_INPUT_MY_KEY=5", "SORREL_INPUT_FLAG=true", "SORREL_INPUT_BIG=1e+06",
        "SORREL_INPUT_NONE=<nil>", "SORREL_INPUT_TEXT=a b", "SORREL_INPUT_PATH=/x"}) {
    EXPECT_TRUE(has(entry)) << entry;
  }
  // The prefix keeps the input key path apart from the inherited PATH, which must be unchanged.
  EXPECT_TRUE(has(std::string("PATH=") + getenv("PATH")));
  // An array is not an object, so it adds no entries.
  EXPECT_EQ(actionEnvironment(json("[1]")).size(), actionEnvironment(emptyObject()).size());

  // An input variable replaces an inherited one of the same name.
  setenv("SORREL_INPUT_SHADOWED", "inherited", 1);
  // The variable is read from this process's own environment, so it must be set before the call.
  // It is removed right after, so that later tests do not inherit it.
  std::vector<std::string> shadowed = actionEnvironment(json(R"({"shadowed":"given"})"));
  unsetenv("SORREL_INPUT_SHADOWED");
  // A count of one shows that the inherited entry was dropped, not just followed by the new one.
  EXPECT_EQ(
      std::count_if(shadowed.begin(), shadowed.end(),
                    [](const std::string& e) { return e.rfind("SORREL_INPUT_SHADOWED=", 0) == 0; }),
      1);
  EXPECT_NE(std::find(shadowed.begin(), shadowed.end(), "SORREL_INPUT_SHADOWED=given"),
            shadowed.end());

  open(true);
  put(app->state.actions,
      R"({"id":"env","type":"script","script":"echo \"$SORREL_INPUT_MY_KEY $SORREL_INPUT_FLAG\""})");
  // Follows the values all the way into a running script.
  EXPECT_EQ(ok("run_action", R"({"id":"env","input":{"my-key":5,"flag":true}})")["output"],
            "5 true\n");
  // Input that is plain text is ignored, so both variables are unset and echo prints only the
  // space between them.
  EXPECT_EQ(ok("run_action", R"({"id":"env","input":"my-key"})")["output"], " \n");
}

// The action is called by its name, greet. The result names the id hello, while the receipt's
// action_id and title keep greet and its result field holds the complete result.
TEST_F(ActionExecution, ReceiptsKeepTheCallersKeyAndTheWholeResult) {
  open(true);
  storeActions();
  Value result = ok("run_action", R"({"name":"greet"})");
  EXPECT_EQ(result["action_id"], "hello");
  EXPECT_EQ(result["output"], "hi\n");
  auto receipts = rowsByID("receipts");
  ASSERT_EQ(receipts.size(), 1u);
  Object receipt = receipts.begin()->second;
  EXPECT_EQ(receipt["action_id"], "greet");
  EXPECT_EQ(receipt["title"], "Action run: greet");
  EXPECT_EQ(receipt["status"], "completed");
  EXPECT_EQ(receipt["result"], result);
  // The receipt must be in the collection in memory as well as in the table.
  EXPECT_EQ(app->state.fabric.receipts.size(), 1u);
}

}  // namespace
}  // namespace sorrel::action_testing
