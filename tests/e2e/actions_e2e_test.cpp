// Actions and runs over the real binary: the execution policy from the flag
// and the environment, real processes under their time limit, and the runs,
// steps, receipts and evidence as they land in the database file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "format/json_text.h"
#include "format/value.h"
#include "server/tool_registry.h"
#include "testing/temp_dir.h"
#include "tests/e2e/engines.h"
#include "tests/e2e/harness.h"

namespace sorrel::testing {
namespace {

// Compared as a whole, both as the error of a direct run and as the error inside a capability's
// step.
constexpr char kDisabled[] =
    "local action execution is disabled; set SORREL_ENABLE_ACTIONS=1 or pass --enable-actions";

// Neither switch set, whatever the environment of the test run holds.
const std::map<std::string, std::string> kPolicyOff = {{"SORREL_ENABLE_ACTIONS", ""},
                                                       {"SORREL_ENABLE_LOCAL_ACTIONS", ""}};

// Unwraps two layers: the reply is JSON, and the text of its first content item is a JSON document
// of its own. A failure is recorded and an empty Value returned, so the test carries on. Calls
// that ignore the result still check that the tool succeeded.
Value toolResult(const std::string& reply) {
  auto parsed = parseJSON(reply);
  EXPECT_TRUE(parsed.ok()) << reply;
  if (!parsed.ok() || !parsed->contains("result")) {
    ADD_FAILURE() << "no result in " << reply;
    return Value();
  }
  auto inner = parseJSON((*parsed)["result"]["content"][0]["text"].get<std::string>());
  EXPECT_TRUE(inner.ok()) << reply;
  return inner.ok() ? *inner : Value();
}

// The counterpart for calls that must be refused. It checks the error code as well, and a reply
// without an error yields "", which then fails the caller's comparison too.
std::string toolError(const std::string& reply) {
  auto parsed = parseJSON(reply);
  EXPECT_TRUE(parsed.ok()) << reply;
  if (!parsed.ok() || !parsed->contains("error")) {
    ADD_FAILURE() << "no error in " << reply;
    return "";
  }
  EXPECT_EQ((*parsed)["error"]["code"], -32000) << reply;
  return argString((*parsed)["error"], "message");
}

class ActionsEndToEnd : public EngineTest {
 protected:
  // The stored objects of a table of the workspace, in stored order.
  std::vector<Object> storedObjects(const std::string& root, const std::string& table) {
    std::vector<Object> out;
    // The id breaks ties between rows with the same created_at, so the order is the same on each
    // reading.
    for (const auto& row : storedRows(
             root, "SELECT data FROM " + table + " WHERE workspace = $1 ORDER BY created_at, id")) {
      out.push_back(*parseJSON(row[0]));
    }
    return out;
  }

  // Stores capabilities in the workspace before a server starts on it.
  void seedCapabilities(const std::string& root, const std::vector<std::string>& capabilities) {
    // The ASSERT macros return from this method only. A test whose seeding failed goes on running,
    // with the failure recorded.
    auto app = newApp(root, "", {}, databaseURL());
    ASSERT_TRUE(app.ok()) << app.message();
    for (const std::string& text : capabilities) {
      ASSERT_TRUE((*app)->state.capabilities.append(*parseJSON(text)).ok());
    }
    ASSERT_TRUE((*app)->save().ok());
  }
};

// Gives the text as a quoted JSON string, so a path can be spliced into arguments whatever
// characters it holds.
std::string jsonText(const std::string& text) { return toJSON(Value(text)); }

// Sends a tools/call with arguments written over several lines for reading:
// the line protocol needs them on one line.
std::string call(Server& server, const std::string& tool, const std::string& arguments = "{}") {
  // Parsing and writing out again drops the line breaks between the parts. Text that does not
  // parse is recorded as a failure and sent as it stands.
  auto parsed = parseJSON(arguments);
  EXPECT_TRUE(parsed.ok()) << arguments;
  return server.call(tool, parsed.ok() ? toJSON(*parsed) : arguments);
}

// Ended means either gone from /proc or a zombie, which has stopped running but keeps its entry
// until its parent collects it.
bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or ")", so the last one is
  // searched for. In "12 (a) b) Z 1" the state is two characters after it: "Z".
  size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// The marker file is the witness: if any route started `touch`, the file would exist. The action
// is tried directly and through a capability.
TEST_P(ActionsEndToEnd, PolicyOffStartsNoProcessThroughAnyTool) {
  TempDir dir;
  std::string marker = dir / "ran";
  seedCapabilities(dir.path(), {R"({"id":"cap","status":"active","action_ids":["touch"]})"});
  Server server({"mcp", "-root", dir.path()}, kPolicyOff);
  toolResult(call(server, "create_action", R"({"id":"touch","type":"command","command":"touch",
      "args":[)" + jsonText(marker) + "]}"));
  // An action with instructions starts no program, so it has to work with the policy off.
  toolResult(call(server, "create_action", R"({"id":"guide","instructions":"Read it"})"));
  EXPECT_EQ(toolResult(call(server, "list_actions"))["execution_enabled"], false);
  EXPECT_EQ(toolError(call(server, "run_action", R"({"id":"touch"})")), kDisabled);
  // Here the refusal is not a tool error: the call succeeds with a failed run, and the reason sits
  // in its first step.
  Value run = toolResult(call(server, "run_capability", R"({"id":"cap"})"));
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["output"]["steps"][0]["payload"]["error"], kDisabled);
  Value manual = toolResult(call(server, "run_action", R"({"id":"guide"})"));
  EXPECT_EQ(manual["status"], "manual");
  EXPECT_EQ(manual["instructions"], "Read it");
  EXPECT_EQ(server.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto receipts = storedObjects(dir.path(), "receipts");
  ASSERT_EQ(receipts.size(), 1u) << "only the manual action left a receipt";
  EXPECT_EQ(receipts[0]["status"], "manual");
}

TEST_P(ActionsEndToEnd, PolicyOnFromTheFlagOrEitherVariable) {
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
  };
  // Each case turns on exactly one switch and blanks the variables it does not use, so the
  // environment of the test run cannot enable actions in its place.
  std::vector<Case> cases = {
      {{"-enable-actions"}, kPolicyOff},
      {{}, {{"SORREL_ENABLE_ACTIONS", "1"}, {"SORREL_ENABLE_LOCAL_ACTIONS", ""}}},
      {{}, {{"SORREL_ENABLE_ACTIONS", ""}, {"SORREL_ENABLE_LOCAL_ACTIONS", "1"}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    startOver();
    std::vector<std::string> args = {"mcp", "-root", dir.path()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Server server(args, c.env);
    // The backslashes pass through two readers: JSON turns \\377 into \377, and printf turns that
    // into the single byte 0xFF. The input "who" reaches the script as SORREL_INPUT_WHO.
    toolResult(call(server, "create_action", R"({"id":"hello","type":"script",
        "script":"echo \"hi $SORREL_INPUT_WHO\"; echo err >&2; printf '\\377'"})"));
    EXPECT_EQ(toolResult(call(server, "list_actions"))["execution_enabled"], true);
    Value result =
        toolResult(call(server, "run_action", R"({"id":"hello","input":{"who":"you"}})"));
    EXPECT_EQ(result["status"], "completed");
    EXPECT_EQ(result["command"], "sh");
    // With -s the shell reads its commands from standard input, so the script text does not show
    // up in the arguments.
    EXPECT_EQ(result["args"], Value::array({"-s"}));
    // Standard output and standard error end up in one text. The byte 0xFF is never valid UTF-8
    // and comes back as U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(result["output"], "hi you\nerr\n\xEF\xBF\xBD");
    EXPECT_EQ(server.finish(), 0);
    auto receipts = storedObjects(dir.path(), "receipts");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0]["result"], result);
  }
}

TEST_P(ActionsEndToEnd, ProgramsAreSearchedOnlyInAbsolutePathEntries) {
  TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  // The stream is a temporary, closed at the end of the statement, so the script is complete
  // before anything runs it.
  std::ofstream(dir / "bin/only-here") << "#!/bin/sh\necho found\n";
  chmod((dir / "bin/only-here").c_str(), 0755);
  // Names the same directory as the absolute path does, so the two rounds differ only in how the
  // PATH entry is written.
  std::string relative =
      std::filesystem::relative(dir / "bin", std::filesystem::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  for (auto [searchPath, status] : std::vector<std::pair<std::string, std::string>>{
           {relative + ":/usr/bin:/bin", "failed"},
           {dir / "bin" + ":/usr/bin:/bin", "completed"}}) {
    Server server({"mcp", "-root", dir.path(), "-enable-actions"}, {{"PATH", searchPath}});
    toolResult(
        call(server, "create_action", R"({"id":"p","type":"command","command":"only-here"})"));
    Value result = toolResult(call(server, "run_action", R"({"id":"p"})"));
    EXPECT_EQ(result["status"], status) << searchPath;
    if (status == "failed") {
      EXPECT_EQ(result["output"], "");
      EXPECT_EQ(result["error"], "exec: \"only-here\": executable file not found in $PATH");
    } else {
      EXPECT_EQ(result["output"], "found\n");
    }
    EXPECT_EQ(server.finish(), 0);
    // Both rounds create action "p" under the same root, so the stored workspace has to go in
    // between. Where there is no such file, remove just returns false.
    std::filesystem::remove(dir / "workspaces/local-agent/sorrel.db");
    startOver();
  }
}

// The most memory the process has held (VmHWM), in bytes; 0 when unknown.
size_t peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmHWM:" is six characters long. From "VmHWM:  2048 kB" stoull skips the blanks, reads 2048
    // and stops before the unit, which gives 2,097,152 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_P(ActionsEndToEnd, HugeOutputKeepsMemoryBoundedAndLeavesASmallReceipt) {
  constexpr size_t kPrinted = 170'000'000;
  // 1,048,576 bytes are kept, so the line in the middle has to report 170,000,000 - 1,048,576 =
  // 168,951,424 bytes omitted.
  constexpr size_t kKept = 1 << 20;
  TempDir dir;
  Server server({"mcp", "-root", dir.path(), "-enable-actions"});
  toolResult(call(server, "create_action",
                  R"({"id":"loud","type":"script",
      "script":"yes 0123456789abcdef | head -c )" +
                      std::to_string(kPrinted) + R"("})"));
  Value result = toolResult(call(server, "run_action", R"({"id":"loud"})"));
  EXPECT_EQ(result["status"], "completed");
  std::string line = "\n[... " + std::to_string(kPrinted - kKept) + " bytes omitted ...]\n";
  std::string output = result["output"];
  EXPECT_EQ(output.size(), kKept + line.size());
  // The line starts at 524,288: half of what is kept comes from the beginning of the output and
  // half from its end.
  EXPECT_EQ(output.find(line), kKept / 2);
  // A printed line is 17 bytes with its newline, so 18 characters cover the first line and the
  // start of the second.
  EXPECT_EQ(output.substr(0, 18), "0123456789abcdef\n0");
  // Old behaviour: the whole output held, copied and written out, over 500 MB.
  size_t peak = peakResidentBytes(server.pid());
  // Zero stands for unknown and would slip under the upper bound unnoticed. The peak is read
  // before finish() because the /proc entry goes away with the process.
  EXPECT_GT(peak, 0u);
  // The limit is 167,772,160 bytes, less than the 170,000,000 printed, so holding the whole output
  // even once would break it.
  EXPECT_LT(peak, size_t{160} << 20);
  // Later calls save the workspace, receipt included.
  toolResult(call(server, "create_action", R"({"id":"after","instructions":"x"})"));
  EXPECT_EQ(server.finish(), 0);
  auto receipts = storedObjects(dir.path(), "receipts");
  ASSERT_EQ(receipts.size(), 1u);
  // The receipt stores the shortened text, exactly as the reply gave it.
  EXPECT_EQ(receipts[0]["result"]["output"], output);
  EXPECT_EQ(storedObjects(dir.path(), "actions").size(), 2u);
}

TEST_P(ActionsEndToEnd, TimeLimitKillsTheProgramAndItsChildren) {
  TempDir dir;
  std::string pidFile = dir / "grandchild";
  Server server({"mcp", "-root", dir.path(), "-enable-actions"});
  // The script puts a sleep in the background, writes down its process id, and then waits, so the
  // shell itself is still running when the one-second limit passes.
  toolResult(call(server, "create_action",
                  R"({"id":"slow","type":"script","timeout_seconds":1,
      "script":"echo start; sleep 30 & echo $! > )" +
                      pidFile + R"(; wait"})"));
  Value result = toolResult(call(server, "run_action", R"({"id":"slow"})"));
  EXPECT_EQ(result["status"], "failed");
  EXPECT_EQ(result["error"], "signal: killed");
  // What was printed before the kill is kept in the result.
  EXPECT_EQ(result["output"], "start\n");
  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  in >> grandchild;
  // A process id of 0 has no entry in /proc, so processEnded would report it as ended and the
  // check below would pass without proving anything.
  ASSERT_GT(grandchild, 0);
  // Waits at most 100 times 20 ms, about two seconds. That is far less than the 30-second sleep,
  // so an end seen here comes from the kill and not from the sleep running out.
  for (int i = 0; i < 100 && !processEnded(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(processEnded(grandchild));
  // The server keeps answering after the kill.
  EXPECT_EQ(toolResult(call(server, "list_actions"))["actions"].size(), 1u);
  EXPECT_EQ(server.finish(), 0);
}

TEST_P(ActionsEndToEnd, CapabilityRunLeavesRunStepsAndEvidenceInTheDatabase) {
  TempDir dir;
  // The second action exits with 4, which has to stop the run before the third: two steps are
  // expected, not three. That action also has no type, only a command.
  seedCapabilities(dir.path(), {R"({"id":"ship","title":"Ship","status":"draft","actions":[
                       {"id":"one","type":"script","script":"echo one"},
                       {"id":"two","command":"sh","args":["-c","echo two; exit 4"]},
                       {"id":"three","type":"manual"}]})"});
  Server server({"mcp", "-root", dir.path(), "-enable-actions"});
  // The refused attempt must leave no run behind; the single run counted in the database further
  // down confirms it.
  EXPECT_EQ(toolError(call(server, "run_capability", R"({"id":"ship"})")),
            "draft/testing capability requires explicit allow_draft_run authorization");
  // The permission is given as the string "yes", not as a JSON true, and has to be accepted.
  Value run =
      toolResult(call(server, "run_capability", R"({"id":"ship","allow_draft_run":"yes"})"));
  EXPECT_EQ(run["status"], "failed");
  ASSERT_EQ(run["steps"].size(), 2u);
  EXPECT_EQ(run["steps"][1]["payload"]["error"], "exit status 4");
  EXPECT_EQ(server.finish(), 0);

  auto runs = storedObjects(dir.path(), "runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "failed");
  EXPECT_EQ(runs[0]["steps"], run["steps"]);
  EXPECT_EQ(runs[0]["output"], run["output"]);
  std::string runID = run["id"];
  auto steps = storedObjects(dir.path(), "run_steps");
  ASSERT_EQ(steps.size(), 2u);
  // Compared as a set, so the check holds whichever step is stored first.
  std::set<std::string> stepIDs = {steps[0]["id"], steps[1]["id"]};
  EXPECT_EQ(stepIDs, (std::set<std::string>{runID + "_step_1", runID + "_step_2"}));
  auto evidence = storedObjects(dir.path(), "fabric_evidence");
  // There is one piece of evidence for the whole run, not one for each step, and it carries the
  // run's failed status.
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0]["run_id"], runID);
  EXPECT_EQ(evidence[0]["status"], "failed");
  EXPECT_EQ(evidence[0]["title"], "Capability run evidence: Ship");
}

// TEST_P only defines the tests; this is where they are given the engines to run on.
SORREL_ON_EVERY_ENGINE(ActionsEndToEnd);

}  // namespace
}  // namespace sorrel::testing
