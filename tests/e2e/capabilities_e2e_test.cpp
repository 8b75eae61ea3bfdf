// Capabilities over the real binary: the lifecycle in one session, version
// snapshots read from the database, and the compatibility aliases.
#include <gtest/gtest.h>

#include <set>

#include "format/json_text.h"
#include "format/value.h"
#include "testing/temp_dir.h"
#include "tests/e2e/engines.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/tool_replies.h"

namespace sorrel::testing {
namespace {

// One row of capability_versions as the database holds it.
struct SnapshotRow {
  // The fields follow the column order of the SELECT in snapshotRows, which fills them by
  // position; a change to one needs the same change to the other.
  std::string id, kind, status, title;
  Value data;
};

class CapabilitiesEndToEnd : public EngineTest {
 protected:
  // The capability_versions rows of the workspace, in the order they were written.
  std::vector<SnapshotRow> snapshotRows(const TempDir& dir) {
    std::vector<SnapshotRow> out;
    for (const auto& row :
         storedRows(dir.path(),
                    "SELECT id, kind, status, title, data FROM capability_versions t "
                    "WHERE workspace = $1 ORDER BY " +
                        writtenOrder("capability_versions"))) {
      auto data = parseJSON(row[4]);
      // Text that does not parse becomes a default Value, so a damaged row still counts as a row
      // and fails in the caller's checks of its data.
      out.push_back({row[0], row[1], row[2], row[3], data.ok() ? *data : Value()});
    }
    return out;
  }
};

TEST_P(CapabilitiesEndToEnd, LifecycleWithSnapshotsInTheDatabase) {
  TempDir dir;
  {
    Server server({"mcp", "-root", dir.path()});
    Value drafted = toolResult(
        server.call("draft_capability", R"({"id":"deploy","title":"Deploy","status":"active"})"));
    // The requested status "active" is not taken over: a new capability starts as a draft, and its
    // body falls back to the title.
    EXPECT_EQ(drafted["status"], "draft");
    EXPECT_EQ(drafted["body"], "Deploy");
    EXPECT_EQ(toolError(server.call("draft_capability", R"({"id":"deploy"})")),
              "capability already exists: deploy");

    // The snapshot written for this call holds the state before the patch, which is why the first
    // row read below has no purpose.
    Value refined = toolResult(
        server.call("refine_capability",
                    R"({"id":"deploy","patch":{"purpose":"Ship it","action_ids":["a1"]}})"));
    EXPECT_EQ(refined["purpose"], "Ship it");
    // A refused refinement still leaves its snapshot behind.
    EXPECT_EQ(toolError(server.call("refine_capability",
                                    R"({"capability_id":"deploy","status":"retired"})")),
              "invalid refined capability: status should be draft, testing, active, "
              "deprecated, superseded, or revoked");

    EXPECT_EQ(toolError(server.call("promote_capability", R"({"id":"deploy"})")),
              "promotion requires evidence_id, authorization, or reason");
    // One of the three grounds is enough; the evidence given here is kept in the transition that
    // the promotion records.
    Value promoted =
        toolResult(server.call("promote_capability", R"({"id":"deploy","evidence_id":"ev-9"})"));
    EXPECT_EQ(promoted["status"], "active");
    EXPECT_EQ(promoted["transitions"][0]["evidence_id"], "ev-9");
    EXPECT_EQ(toJSON(toolResult(server.call("govern_capability", R"({"id":"deploy"})"))),
              R"({"findings":null,"valid":true})");

    // The successor is sent without an id, so the one it was given has to be read from the reply.
    Value superseded = toolResult(server.call(
        "supersede_capability", R"({"id":"deploy","successor":{"title":"Deploy v2"}})"));
    std::string successor = argString(superseded, "successor_id");
    EXPECT_EQ(superseded["capability"]["superseded_by"], successor);
    Value found = toolResult(server.call("find_capabilities", R"({"task":"deploy"})"));
    // Superseding does not hide the old capability: the search finds both "Deploy" and "Deploy
    // v2".
    EXPECT_EQ(found["capabilities"].size(), 2u);
    EXPECT_EQ(server.finish(), 0);
  }

  auto snapshots = snapshotRows(dir);
  // Two refine calls were made, one accepted and one refused, and each left a row; drafting,
  // promoting and superseding added none. The assertion stops the test here because the rows are
  // indexed below.
  ASSERT_EQ(snapshots.size(), 2u);
  for (const SnapshotRow& row : snapshots) {
    // rfind with position 0 can match only at the start, so a result of 0 means that the id begins
    // with this prefix.
    EXPECT_EQ(row.id.rfind("capability_version_", 0), 0u) << row.id;
    EXPECT_EQ(row.kind, "capability_version");
    // Both snapshots precede the promotion, so they show "draft" although the capability is
    // superseded by now. The refused status "retired" does not appear either.
    EXPECT_EQ(row.status, "draft");
    EXPECT_EQ(row.title, "Deploy");
    EXPECT_EQ(row.data["capability_id"], "deploy");
    // Inside the data, id is the snapshot's own identifier, while capability_id points to the
    // capability it was taken from.
    EXPECT_EQ(row.data["id"], row.id);
  }
  // Row 0 was taken before the first refinement set the purpose, row 1 before the refused one, so
  // it already holds "Ship it". This relies on snapshotRows returning the rows in written order.
  EXPECT_FALSE(snapshots[0].data.contains("purpose"));
  EXPECT_EQ(snapshots[1].data["purpose"], "Ship it");

  // After a restart everything reads back; the snapshots are not loaded.
  Server server({"mcp", "-root", dir.path()});
  Value again = toolResult(server.call("get_capability", R"({"id":"deploy"})"));
  EXPECT_EQ(again["status"], "superseded");
  // The one transition is the promotion: the refused attempt before it and the superseding after
  // it recorded none here.
  EXPECT_EQ(again["transitions"].size(), 1u);
  // Without arguments the search returns everything: "deploy" and its successor. Snapshots loaded
  // as capabilities would raise the count above two.
  EXPECT_EQ(toolResult(server.call("find_capabilities"))["capabilities"].size(), 2u);
  EXPECT_EQ(server.finish(), 0);
}

TEST_P(CapabilitiesEndToEnd, CompatibilityAliasesOnlyWithTheSwitch) {
  // These are names to look for, not the full set that the switch adds, so the test does not
  // notice further aliases.
  const std::set<std::string> aliases = {
      "find_or_create_capability", "sorrel.find_or_create_capability", "sorrel.approve_capability",
      "find_abilities", "get_ability"};
  TempDir dir;
  {
    Server server({"mcp", "-root", dir.path()});
    auto list = parseJSON(server.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    ASSERT_TRUE(list.ok());
    for (const Value& tool : (*list)["result"]["tools"]) {
      EXPECT_EQ(aliases.count(argString(tool, "name")), 0u) << tool["name"];
    }
    // Being absent from the list is not enough: a client that knows an alias must be refused as
    // for any unknown name.
    for (const std::string& alias : aliases) {
      EXPECT_EQ(toolError(server.call(alias, R"({"reason":"r","id":"x"})")),
                "unknown tool: " + alias);
    }
    EXPECT_EQ(server.finish(), 0);
  }

  Server server({"mcp", "-root", dir.path(), "-compat-tools"});
  auto list = parseJSON(server.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  ASSERT_TRUE(list.ok());
  std::set<std::string> listed;
  for (const Value& tool : (*list)["result"]["tools"]) listed.insert(argString(tool, "name"));
  for (const std::string& alias : aliases) EXPECT_EQ(listed.count(alias), 1u) << alias;

  Value created = toolResult(server.call("find_or_create_capability", R"({"task":"Rotate keys"})"));
  // The first server refused every alias call, so the workspace is still empty and the task text
  // becomes the title of a new capability.
  EXPECT_EQ(created["created"], true);
  std::string id = argString(created["capability"], "id");
  // Here the text comes as "q", and the lower-case "rotate" matches "Rotate keys", so the
  // capability made above is returned and no second one is created.
  Value existing = toolResult(server.call("sorrel.find_or_create_capability", R"({"q":"rotate"})"));
  EXPECT_EQ(existing["created"], false);
  EXPECT_EQ(existing["capability"]["id"], id);
  EXPECT_EQ(existing["matches"].size(), 1u);
  EXPECT_EQ(toolResult(server.call("find_abilities", R"({"query":"keys"})"))["abilities"][0]["id"],
            id);
  // The raw string is closed and reopened around the id; the quotes next to the parentheses belong
  // to the JSON.
  EXPECT_EQ(toolResult(server.call("get_ability", R"({"ability_id":")" + id + R"("})"))["title"],
            "Rotate keys");
  EXPECT_EQ(toolResult(server.call("sorrel.approve_capability",
                                   R"({"id":")" + id + R"(","reason":"ok"})"))["status"],
            "active");
  EXPECT_EQ(server.finish(), 0);
}

SORREL_ON_EVERY_ENGINE(CapabilitiesEndToEnd);

}  // namespace
}  // namespace sorrel::testing
