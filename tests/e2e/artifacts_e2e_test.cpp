// Artifacts over the real binary: a session that stores, links, updates and
// searches, then a restart that finds everything as it was.
#include <gtest/gtest.h>

#include "format/json_text.h"
#include "format/value.h"
#include "testing/temp_dir.h"
#include "tests/e2e/engines.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/tool_replies.h"

namespace sorrel::testing {
namespace {

// Runs one workspace directory through two server processes in turn. The first stores an artifact,
// refuses three bad requests, adds two links, changes the status and searches across kinds of
// object; the second starts on the same root and must give back the status and links left behind.
// toolResult unwraps a reply expected to succeed and toolError one expected to be refused. The
// inner block ends the first server before the second starts, and `linked` is declared outside it
// so that both can be compared with it.
class ArtifactsEndToEnd : public EngineTest {};

// The identifiers of a search_artifacts result, in order.
std::vector<std::string> resultIDs(const Value& result) {
  std::vector<std::string> ids;
  for (const Value& item : result["results"]) ids.push_back(argString(item, "id"));
  return ids;
}

TEST_P(ArtifactsEndToEnd, StoreLinkUpdateSearchAndRestart) {
  TempDir dir;
  Value linked;
  {
    Server server({"mcp", "-root", dir.path()});
    Value stored =
        toolResult(server.call("store_artifact", R"({"id":"doc","path":"docs/a<b>.md"})"));
    // Neither title nor body was sent, so both take the path, with its angle brackets unchanged.
    EXPECT_EQ(stored["title"], "docs/a<b>.md");
    EXPECT_EQ(stored["body"], "docs/a<b>.md");
    EXPECT_EQ(toolError(server.call("store_artifact", R"({"id":"doc","title":"again"})")),
              "artifact already exists: doc");
    // This request also lacks a target, so the message shows that the artifact is looked up before
    // the target is checked.
    EXPECT_EQ(toolError(server.call("link_artifact", R"({"id":"missing"})")),
              "artifact not found: missing");
    EXPECT_EQ(toolError(server.call("link_artifact", R"({"id":"doc"})")), "target_id is required");

    // rec-1 is submitted only further down: a link may name a record that does not exist yet.
    toolResult(server.call("link_artifact", R"({"id":"doc","record_id":"rec-1"})"));
    linked = toolResult(server.call(
        "link_artifact", R"({"artifact_id":"doc","run_id":"run-1","relation":"produced_by"})"));
    ASSERT_EQ(linked["links"].size(), 2u);
    EXPECT_EQ(linked["links"][0]["target_id"], "rec-1");
    EXPECT_EQ(linked["links"][1]["relation"], "produced_by");

    Value updated = toolResult(server.call("update_artifact", R"({"id":"doc","status":"stale"})"));
    EXPECT_EQ(updated["status"], "stale");
    EXPECT_EQ(updated["links"], linked["links"]);

    toolResult(server.call("draft_capability", R"({"id":"cap","title":"Write docs"})"));
    toolResult(server.call("submit_record", R"({"id":"rec-1","title":"docs decided","body":"B"})"));
    // All three match through their titles, and the order is artifact, capability, record.
    EXPECT_EQ(resultIDs(toolResult(server.call("search_artifacts", R"({"q":"docs"})"))),
              (std::vector<std::string>{"doc", "cap", "rec-1"}));
    EXPECT_EQ(server.finish(), 0);
  }
  Server server({"mcp", "-root", dir.path()});
  Value again = toolResult(server.call("get_artifact", R"({"id":"doc"})"));
  EXPECT_EQ(again["status"], "stale");
  EXPECT_EQ(again["links"], linked["links"]);
  EXPECT_EQ(toolError(server.call("get_artifact")), "artifact not found: ");
  EXPECT_EQ(server.finish(), 0);
}

// A TEST_P body runs only for an instantiated suite, so the test above depends on this line.
SORREL_ON_EVERY_ENGINE(ArtifactsEndToEnd);

}  // namespace
}  // namespace sorrel::testing
