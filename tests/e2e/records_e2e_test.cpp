// Records over the real binary: smoke, and a session that writes, changes and
// corrects records, restarts the server and finds everything as it was.
#include <gtest/gtest.h>

#include "format/json_text.h"
#include "format/value.h"
#include "testing/temp_dir.h"
#include "tests/e2e/engines.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/tool_replies.h"

namespace sorrel::testing {
namespace {

// Drives the record tools through real processes and checks what outlives them. One test runs the
// smoke command twice on a root and counts the records left behind. The other keeps the record and
// its successor as the first server answered them, ends that server, and compares whole JSON
// values with the answers of a second one, so a field lost or altered in storage shows up. Both
// servers must be given the same root and workspace.
class RecordsEndToEnd : public EngineTest {};

TEST_P(RecordsEndToEnd, SmokeWritesOneRecordEachRun) {
  TempDir dir;
  // Both runs share one root, so the second must add its record beside the first; the count of 2
  // below depends on it.
  for (int run = 0; run < 2; ++run) {
    Finished smoke = runSorrel({"smoke", "-root", dir.path()});
    ASSERT_EQ(smoke.status, 0) << smoke.err;
    EXPECT_EQ(smoke.err, "");
    auto report = parseJSON(smoke.out);
    ASSERT_TRUE(report.ok()) << smoke.out;
    EXPECT_EQ((*report)["status"], "ok");
    EXPECT_EQ((*report)["bootstrap"]["task"], "smoke test");
    EXPECT_EQ((*report)["bootstrap"]["instructions"].size(), 6u);
    EXPECT_EQ((*report)["record"]["kind"], "evidence");
    EXPECT_EQ((*report)["record"]["status"], "active");
    EXPECT_EQ((*report)["record"]["tags"], Value::array({"smoke"}));
    // Position 0 is the opening brace, so position 1 also means that "bootstrap" is the first key.
    EXPECT_EQ(smoke.out.find("\n  \"bootstrap\": {"), 1u) << "indented by two blanks";
    EXPECT_EQ(smoke.out.back(), '\n');
  }
  Server server({"mcp", "-root", dir.path()});
  Value smokes = toolResult(server.call("retrieve_records", R"({"kind":"evidence","q":"smoke"})"));
  EXPECT_EQ(smokes["count"], 2);
  EXPECT_EQ(server.finish(), 0);
}

TEST_P(RecordsEndToEnd, RecordsAndTheirHistoriesSurviveARestart) {
  TempDir dir;
  // Declared outside the block so that the values outlive the first server.
  Value record, successor;
  {
    Server server({"mcp", "-root", dir.path(), "-workspace", "team"});
    record = toolResult(
        server.call("submit_record", R"({"id":"r1","title":"Cache","body":"B","tags":["db"]})"));
    EXPECT_EQ(record["workspace"], "team");
    // The id alone decides: a different title does not make the submission acceptable. The refused
    // calls must store nothing, since only two records are counted after the restart.
    EXPECT_EQ(toolError(server.call("submit_record", R"({"id":"r1","title":"T","body":"B"})")),
              "record already exists: r1");
    EXPECT_EQ(toolError(server.call("submit_record", R"({"title":"T"})")),
              "invalid record: body or summary is required");
    EXPECT_EQ(toolError(server.call("transition_record", R"({"id":"r1"})")), "status is required");
    // Identifiers are case-sensitive.
    EXPECT_EQ(toolError(server.call("get_record", R"({"id":"R1"})")), "record not found: R1");
    toolResult(
        server.call("transition_record", R"({"id":"r1","status":"accepted","reason":"ok"})"));
    toolResult(
        server.call("correct_record", R"({"id":"r1","reason":"typo","patch":{"body":"C"}})"));
    Value superseded = toolResult(server.call(
        "supersede_record", R"({"id":"r1","successor":{"title":"Cache v2","body":"D"}})"));
    // Replaces the copy from the submission with the final version, which holds the transition,
    // the correction and the superseded status.
    record = superseded["record"];
    // The request gives the successor no id, so the one assigned is taken from the reply.
    successor = toolResult(
        server.call("get_record", "{\"id\":\"" + argString(superseded, "successor_id") + "\"}"));
    // The server keeps serving after tool errors.
    EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":99,"method":"ping"})"),
              R"({"id":99,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(server.finish(), 0);
  }
  EXPECT_EQ(record["status"], "superseded");
  EXPECT_EQ(record["body"], "C");
  // The status changed twice, to accepted and then to superseded, but only the explicit transition
  // is in this list.
  EXPECT_EQ(record["transitions"].size(), 1u);
  EXPECT_EQ(record["corrections"][0]["patch"], Value({{"body", "C"}}));

  Server server({"mcp", "-root", dir.path(), "-workspace", "team"});
  // The lookup also accepts "record_id" in place of "id".
  EXPECT_EQ(toolResult(server.call("get_record", R"({"record_id":"r1"})")), record);
  Value listed = toolResult(server.call("retrieve_records"));
  ASSERT_EQ(listed["count"], 2);
  // The superseded record stays listed in its old place, and its successor follows it.
  EXPECT_EQ(listed["records"][0], record);
  EXPECT_EQ(listed["records"][1], successor);
  Value related = toolResult(server.call("related_records", R"({"id":"r1"})"));
  EXPECT_EQ(related["records"], Value::array({successor}));
  Value status = toolResult(server.call("runtime_status"));
  EXPECT_EQ(status["record_count"], 2);
  EXPECT_EQ(status["workspace"], "team");
  EXPECT_EQ(server.finish(), 0);
}

SORREL_ON_EVERY_ENGINE(RecordsEndToEnd);

}  // namespace
}  // namespace sorrel::testing
