// The one commit of a tool call: a changing call stores everything it
// changed in one transaction, or nothing; a failed call leaves no trace.
#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

class OneCommitPerCall : public ToolCallTest {
 protected:
  // Every row of every table, the metadata and the journal included.
  std::string dump() {
    std::vector<std::string> tables = allTables();
    tables.push_back("journal");
    std::string out;
    for (const std::string& table : tables) {
      for (auto& row : rows(table)) {
        out += table + ":";
        for (auto& [column, value] : row) out += column + "=" + value + ";";
        out += "\n";
      }
    }
    return out;
  }
};

TEST_F(OneCommitPerCall, AFailedCallLeavesNoTrace) {
  submit(R"({"id":"r1","title":"T","body":"B"})");
  draft(R"({"id":"c1","title":"C","purpose":"P"})");
  ok("store_artifact", R"({"id":"a1","title":"A"})");
  const std::string before = dump();
  const char* calls[][2] = {
      {"submit_record", R"({"title":"no body"})"},
      {"submit_record", R"({"id":"r1b","title":"T","body":"B"})"},
      {"transition_record", R"({"id":"missing","status":"active"})"},
      {"supersede_record", R"({"id":"r1"})"},
      {"supersede_record", R"({"id":"r1","successor":{"title":"no body"}})"},
      {"store_artifact", R"({"id":"a1"})"},
      {"link_artifact", R"({"id":"a1"})"},
      {"draft_capability", R"({"id":"c1","title":"C"})"},
      {"promote_capability", R"({"id":"c1"})"},
      {"supersede_capability", R"({"id":"c1"})"},
      {"refine_capability", R"({"id":"missing"})"},
      {"create_action", R"({"id":"x","type":"shell"})"},
      {"record_run_step", R"({"run_id":"missing"})"},
  };
  // The rename is allowed; its twin below collides with it.
  ok("correct_record", R"({"id":"r1","patch":{"id":"r1b"}})");
  const std::string renamed = dump();
  ASSERT_NE(renamed, before);
  submit(R"({"id":"r2","title":"T","body":"B"})");
  const std::string settled = dump();
  for (auto& call : calls) {
    EXPECT_FALSE(run(call[0], call[1]).ok()) << call[0] << " " << call[1];
    EXPECT_TRUE(dump() == settled) << call[0] << " " << call[1] << " left a trace";
  }
  EXPECT_EQ(error("correct_record", R"({"id":"r2","patch":{"id":"r1b"}})"),
            "record already exists: r1b");
  EXPECT_TRUE(dump() == settled);
}

// A supersession is one commit: when it fails, neither the successor nor the
// superseded predecessor is stored; the next save that succeeds stores both.
TEST_F(OneCommitPerCall, ASupersessionWhoseCommitFailsStoresNeitherHalf) {
  submit(R"({"id":"old","title":"T","body":"B","status":"active"})");
  execSQL(
      "CREATE TRIGGER refuse_updates BEFORE UPDATE ON records "
      "BEGIN SELECT RAISE(ABORT, 'updates are refused'); END");
  EXPECT_EQ(
      error("supersede_record", R"({"id":"old","successor":{"id":"new","title":"N","body":"B"}})"),
      "updates are refused");
  auto stored = rowsByID("records");
  EXPECT_EQ(stored.size(), 1u) << "the successor is not stored alone";
  EXPECT_EQ(stored["old"]["status"], "active");

  execSQL("DROP TRIGGER refuse_updates");
  ASSERT_TRUE(app->save().ok());
  stored = rowsByID("records");
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored["old"]["status"], "superseded");
  EXPECT_EQ(stored["old"]["superseded_by"], "new");
}

// The same for a capability superseded by a drafted successor.
TEST_F(OneCommitPerCall, ACapabilitySupersessionWhoseCommitFailsStoresNeitherHalf) {
  draft(R"({"id":"cap","title":"T","purpose":"P"})");
  execSQL(
      "CREATE TRIGGER refuse_updates BEFORE UPDATE ON capabilities "
      "BEGIN SELECT RAISE(ABORT, 'updates are refused'); END");
  EXPECT_EQ(error("supersede_capability",
                  R"({"id":"cap","successor":{"id":"cap2","title":"N","purpose":"P"}})"),
            "updates are refused");
  EXPECT_EQ(rowsByID("capabilities").size(), 1u);
  execSQL("DROP TRIGGER refuse_updates");
  ASSERT_TRUE(app->save().ok());
  auto stored = rowsByID("capabilities");
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored["cap"]["superseded_by"], "cap2");
}

}  // namespace
}  // namespace sorrel
