// refine_capability and its version snapshots, read back from the database file.
#include <gtest/gtest.h>

#include "format/json_text.h"
#include "toolkit/tool_call_fixture.h"

namespace sorrel {
namespace {

class CapabilityRefinement : public ToolCallTest {};

// The draft gives no body, so drafting fills it from "purpose"; that is why the snapshot row
// further down has the body "P". The snapshot must show the capability as it was before the new
// title was merged in.
TEST_F(CapabilityRefinement, PatchesAfterWritingOneSnapshotOfTheOldState) {
  Value before = ok("draft_capability", R"({"title":"Old","purpose":"P","risk":"high"})");
  std::string id = argString(before, "id");
  Value after = ok("refine_capability", R"({"id":")" + id + R"(","title":"New"})");

  // Only "updated_at" is taken from the answer, as the test can't predict the time. Every other
  // key must come out of the refinement exactly as the draft left it.
  Value expected = before;
  expected["title"] = "New";
  expected["updated_at"] = after["updated_at"];
  EXPECT_EQ(toJSON(after), toJSON(expected)) << "only title and updated_at change";
  // The answer, the list in memory and the database row must agree after one call.
  EXPECT_EQ(toJSON(app->state.capabilities.at(0)), toJSON(after));
  EXPECT_EQ(stored("capabilities").at(0)["title"], "New");

  auto snapshots = rows("capability_versions");
  ASSERT_EQ(snapshots.size(), 1u);
  auto& row = snapshots[0];
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // generated rest open.
  EXPECT_EQ(row["id"].rfind("capability_version_", 0), 0u) << row["id"];
  EXPECT_EQ(row["workspace"], "local-agent");
  EXPECT_EQ(row["kind"], "capability_version");
  EXPECT_EQ(row["status"], "draft");
  EXPECT_EQ(row["title"], "Old");
  EXPECT_EQ(row["body"], "P");
  EXPECT_EQ(row["scope"], "workspace:local-agent");
  EXPECT_EQ(row["risk"], "high");
  // The snapshot gets a fresh "created_at" but keeps the old "updated_at", which tells when the
  // preserved state was last changed.
  EXPECT_EQ(row["updated_at"], argString(before, "updated_at"));

  // The "data" column holds the whole snapshot as JSON, so its identifier and creation time must
  // repeat the row's own columns.
  Object data = json(row["data"]);
  EXPECT_EQ(data["id"], row["id"]);
  EXPECT_EQ(data["capability_id"], id);
  EXPECT_EQ(data["created_at"], row["created_at"]);
  Object rest = data;
  // These are the four keys versionSnapshot sets itself. With them erased on both sides, what is
  // left must be a plain copy of the old capability.
  for (const char* key : {"id", "capability_id", "kind", "created_at"}) {
    rest.erase(key);
    before.erase(key);
  }
  EXPECT_EQ(toJSON(rest), toJSON(before)) << "every other key is the old capability's";
}

// Three refinements run in a row on one capability, so the snapshot at index i holds the state
// before call i, counted from 0.
TEST_F(CapabilityRefinement, ArgumentsAndPatchObjects) {
  std::string id = draft(R"({"title":"T","purpose":"P"})");

  // Only an identifier: nothing but updated_at changes, and a snapshot is written.
  Value same = ok("refine_capability", R"({"capability_id":")" + id + R"("})");
  // "capability_id" only picks the target here; patchArgument is told to leave it out, or it would
  // be merged into the capability as a field.
  EXPECT_FALSE(same.contains("capability_id"));
  EXPECT_EQ(same["title"], "T");
  EXPECT_EQ(same["version"], "0.1.0");

  // A patch object wins over the other arguments.
  Value patched =
      ok("refine_capability", R"({"id":")" + id + R"(","patch":{"status":"revoked"},"title":"X"})");
  EXPECT_EQ(patched["status"], "revoked");
  // The "title" beside the patch object is ignored, so the draft's title stays.
  EXPECT_EQ(patched["title"], "T");
  EXPECT_FALSE(patched.contains("patch"));

  // An empty patch object is an ordinary key; nested values are replaced whole.
  Value plain = ok("refine_capability",
                   R"({"id":")" + id + R"(","patch":{},"tags":["a"],"version":"0.2.0"})");
  // With an empty patch object the loose arguments form the patch, and "patch" itself is stored
  // along with them.
  EXPECT_EQ(toJSON(plain["patch"]), "{}");
  EXPECT_EQ(toJSON(plain["tags"]), R"(["a"])");
  EXPECT_EQ(plain["version"], "0.2.0");

  auto snapshots = stored("capability_versions");
  // One snapshot per call: index 1 was taken before the status was patched, index 2 after it.
  ASSERT_EQ(snapshots.size(), 3u);
  EXPECT_EQ(snapshots[1]["status"], "draft");
  EXPECT_EQ(snapshots[2]["status"], "revoked") << "each snapshot holds the previous state";
  EXPECT_NE(snapshots[1]["id"], snapshots[2]["id"]);
  // The snapshots are history, never loaded into the workspace.
  open();
  EXPECT_EQ(app->state.capabilities.size(), 1u);
}

// Validation runs after the snapshot is written but before the list entry is replaced, so a
// refusal changes the history and not the capability.
TEST_F(CapabilityRefinement, RefusedPatchKeepsTheCapabilityAndTheSnapshot) {
  std::string id = draft(R"({"title":"T","purpose":"P"})");
  EXPECT_EQ(error("refine_capability", R"({"id":")" + id + R"(","patch":{"status":"retired"}})"),
            "invalid refined capability: status should be draft, testing, active, deprecated, "
            "superseded, or revoked");
  // All three texts are emptied at once because any one of them satisfies the rule; clearing
  // "purpose" alone would leave the drafted body "P". The empty title draws no finding, as the
  // identifier stands in for it.
  EXPECT_EQ(error("refine_capability",
                  R"({"id":")" + id + R"(","patch":{"title":"","purpose":"","body":""}})"),
            "invalid refined capability: purpose, body, or summary is required");
  EXPECT_EQ(app->state.capabilities.at(0)["status"], "draft");
  EXPECT_EQ(app->state.capabilities.at(0)["body"], "P");
  EXPECT_EQ(stored("capabilities").at(0)["status"], "draft");
  // Two refused calls, two snapshots.
  EXPECT_EQ(rows("capability_versions").size(), 2u);
}

TEST_F(CapabilityRefinement, LookupErrorsWriteNothing) {
  // This record counts as a capability in searches, but findCapability looks in the capabilities
  // collection only, so refining it must fail.
  put(app->state.records, R"({"id":"rec-cap","kind":"capability","title":"R","body":"B"})");
  struct Case {
    const char* arguments;
    const char* error;
  };
  // A missing and an empty identifier give the same error. The lookup fails before the snapshot
  // step in all four cases.
  for (Case c : {Case{"{}", "capability id is required"},
                 Case{R"({"id":"","title":"x"})", "capability id is required"},
                 Case{R"({"id":"nope"})", "capability not found: nope"},
                 Case{R"({"id":"rec-cap","title":"x"})", "capability not found: rec-cap"}}) {
    EXPECT_EQ(error("refine_capability", c.arguments), c.error) << c.arguments;
  }
  EXPECT_TRUE(rows("capability_versions").empty());
}

// The new identifier is checked against the other capabilities, with the target's own position
// passed along so that it doesn't collide with itself.
TEST_F(CapabilityRefinement, PatchedIdentifierMustBeFree) {
  std::string first = draft(R"({"id":"one","title":"One"})");
  std::string second = draft(R"({"id":"two","name":"second","title":"Two"})");
  EXPECT_EQ(error("refine_capability", R"({"id":"two","patch":{"id":"one"}})"),
            "capability already exists: one");
  EXPECT_TRUE(rows("capability_versions").empty()) << "refused before the snapshot";
  EXPECT_EQ(app->state.capabilities.at(1)["id"], "two");

  // Its own identifier, or an empty one, is no duplicate.
  EXPECT_EQ(ok("refine_capability", R"({"id":"two","patch":{"id":"two","title":"2"}})")["title"],
            "2");
  // "second" is the name of capability "two": the lookup falls back to names when no identifier
  // fits. The loose "id_note" is dropped because a patch object is given.
  Value renamed = ok("refine_capability", R"({"id":"second","id_note":"x","patch":{"id":"2b"}})");
  EXPECT_EQ(renamed["id"], "2b");
  auto snapshots = stored("capability_versions");
  // Only the two accepted calls left a snapshot; the refused duplicate added none.
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[1]["capability_id"], "two") << "earlier snapshots keep the old identifier";
  open();
  // Still two after reopening: the renamed capability took the place of the old row instead of
  // being stored beside it.
  ASSERT_EQ(app->state.capabilities.size(), 2u);
  EXPECT_EQ(ok("get_capability", R"({"id":"2b"})")["title"], "2");
}

// The trigger blocks inserts into the capabilities table alone, so the snapshot can still be
// written. The handler itself succeeds and the call fails at the save, after the list in memory
// was already replaced.
TEST_F(CapabilityRefinement, SnapshotSurvivesAFailedSave) {
  std::string id = draft(R"({"title":"T","purpose":"P"})");
  // A table that refuses writes for now makes the next save fail.
  ASSERT_TRUE(app->db->exec("CREATE TRIGGER refuse_capabilities BEFORE INSERT ON capabilities "
                            "BEGIN SELECT RAISE(ABORT, 'capabilities are refused'); END")
                  .ok());

  std::string failure = error("refine_capability", R"({"id":")" + id + R"(","title":"New"})");
  // Only part of the text is compared, since the database's message may come wrapped in more
  // words.
  EXPECT_NE(failure.find("capabilities are refused"), std::string::npos) << failure;
  EXPECT_EQ(app->state.capabilities.at(0)["title"], "New") << "the change stays in memory";
  // Memory and file differ from here on: "New" in the list, "T" in the table.
  EXPECT_EQ(stored("capabilities").at(0)["title"], "T");
  auto snapshots = stored("capability_versions");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["title"], "T");
}

}  // namespace
}  // namespace sorrel
