/*
 * Drives the tools that change a record and checks both the returned record and what the workspace
 * holds afterwards. Each test starts with two draft records at known positions. Checks through the
 * in-memory state show the effect of a call at once; those made after open() show what was really
 * saved. Refused calls are followed by checks that the record, its history and the record count
 * are as before.
 */
#include <gtest/gtest.h>

#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

class RecordLifecycleTest : public ToolCallTest {
 protected:
  // Order matters here: r1 lands at position 0 and r2 at position 1, and the tests address them by
  // those numbers.
  void SetUp() override {
    ToolCallTest::SetUp();
    submit(R"({"id":"r1","title":"T","body":"B","tags":["x"]})");
    submit(R"({"id":"r2","title":"T2","body":"B2"})");
  }
  // Returns a reference into the live collection, so copy the result if it must survive a later
  // change. The name hides the fixture's own stored(), which then needs the ToolCallTest:: prefix.
  const Object& stored(size_t position) { return app->state.records.at(position); }
};

// The arguments carry a status and a successor as well, so the identifier is the only thing wrong
// in each call. "R1" is not found because identifiers match byte for byte.
TEST_F(RecordLifecycleTest, EveryToolNeedsAnExistingRecord) {
  for (const char* tool : {"transition_record", "promote_record", "deprecate_record",
                           "correct_record", "supersede_record", "related_records"}) {
    EXPECT_EQ(error(tool, R"({"status":"active","successor_id":"r2"})"), "record id is required")
        << tool;
    EXPECT_EQ(error(tool, R"({"record_id":"R1","status":"active","successor_id":"r2"})"),
              "record not found: R1")
        << tool;
  }
  // An empty status is refused like a missing one, before the record is touched, so no transition
  // entry appears.
  EXPECT_EQ(error("transition_record", R"({"id":"r1"})"), "status is required");
  EXPECT_EQ(error("transition_record", R"({"id":"r1","status":""})"), "status is required");
  EXPECT_EQ(stored(0)["status"], "draft");
  EXPECT_FALSE(stored(0).contains("transitions"));
}

TEST_F(RecordLifecycleTest, TransitionsKeepAHistory) {
  Value first = ok("transition_record", R"({"id":"r1","status":"archived","reason":"old"})");
  EXPECT_EQ(first["status"], "archived");
  Value second = ok("transition_record", R"({"record_id":"r1","status":"active"})");
  ASSERT_EQ(second["transitions"].size(), 2u);
  const Value& older = second["transitions"][0];
  EXPECT_EQ(older["from"], "draft");
  EXPECT_EQ(older["to"], "archived");
  EXPECT_EQ(older["reason"], "old");
  EXPECT_EQ(older.size(), 4u);
  EXPECT_EQ(second["transitions"][1]["from"], "archived");
  EXPECT_EQ(second["transitions"][1]["reason"], "");
  // The entry and "updated_at" share one clock reading, which makes exact equality reliable.
  EXPECT_EQ(second["transitions"][1]["at"], second["updated_at"]);

  open();
  EXPECT_EQ(stored(0), second);
}

TEST_F(RecordLifecycleTest, TransitionFromNoStatusAndOddHistories) {
  // Corrections accept any value, so they can set up what a submission would not: a null status,
  // read back as "", and a history that is text, which the next transition replaces with a fresh
  // list.
  ok("correct_record", R"({"id":"r2","patch":{"status":null,"transitions":"lost"}})");
  Value record = ok("transition_record", R"({"id":"r2","status":"active"})");
  ASSERT_EQ(record["transitions"].size(), 1u);
  EXPECT_EQ(record["transitions"][0]["from"], "");
  // The same status again still leaves an entry.
  record = ok("transition_record", R"({"id":"r2","status":"active","reason":4})");
  EXPECT_EQ(record["transitions"][1]["from"], "active");
  EXPECT_EQ(record["transitions"][1]["reason"], "4");
}

// Each call adds an entry even when the status stays the same, so the indexes follow the calls:
// promote 0, promote 1, deprecate 2, promote 3.
TEST_F(RecordLifecycleTest, PromoteAndDeprecateFixTheStatus) {
  Value promoted = ok("promote_record", R"({"id":"r1","status":"draft"})");
  EXPECT_EQ(promoted["status"], "active");
  promoted = ok("promote_record", R"({"id":"r1"})");
  EXPECT_EQ(promoted["transitions"][1]["from"], "active");
  EXPECT_EQ(promoted["transitions"][1]["to"], "active");
  Value deprecated = ok("deprecate_record", R"({"id":"r1","status":"resolved","reason":"gone"})");
  EXPECT_EQ(deprecated["status"], "deprecated");
  EXPECT_EQ(deprecated["transitions"][2]["reason"], "gone");
  EXPECT_EQ(ok("promote_record", R"({"id":"r1"})")["transitions"][3]["from"], "deprecated");
}

TEST_F(RecordLifecycleTest, CorrectionsPatchAnyKeyWithoutValidation) {
  Object before = stored(0);
  Value plain = ok("correct_record", R"({"id":"r1","reason":"typo"})");
  ASSERT_EQ(plain["corrections"].size(), 1u);
  EXPECT_EQ(plain["corrections"][0], json("{\"at\":\"" + argString(plain, "updated_at") +
                                          "\",\"patch\":{},\"reason\":\"typo\"}"));
  // With the history entry removed and the old time restored, the record must equal its earlier
  // copy: a correction without a patch changes nothing else.
  plain.erase("corrections");
  plain["updated_at"] = before["updated_at"];
  EXPECT_EQ(plain, before);

  Value patched =
      ok("correct_record", R"({"id":"r1","patch":{"title":"","status":"bogus","updated_at":"x"}})");
  EXPECT_EQ(patched["title"], "");
  EXPECT_EQ(patched["status"], "bogus");
  // The patch is applied before "updated_at" is set, so the patched time is overwritten in the
  // record but survives in the history entry.
  EXPECT_NE(patched["updated_at"], "x");
  EXPECT_EQ(patched["corrections"][1]["patch"]["updated_at"], "x");

  // A patch that is not an object counts as an empty one; the call still succeeds and leaves entry
  // 2.
  Value text = ok("correct_record", R"({"id":"r1","patch":"title=x"})");
  EXPECT_EQ(text["corrections"][2]["patch"], emptyObject());
  EXPECT_EQ(text["title"], "");

  // A patched history replaces the list just extended.
  Value reset = ok("correct_record", R"({"id":"r1","patch":{"corrections":[]}})");
  EXPECT_EQ(reset["corrections"], Value::array());
  open();
  EXPECT_EQ(stored(0), reset);
}

TEST_F(RecordLifecycleTest, CorrectionOfTheIdentifier) {
  EXPECT_EQ(error("correct_record", R"({"id":"r1","patch":{"id":"r2","title":"X"}})"),
            "record already exists: r2");
  EXPECT_EQ(stored(0)["title"], "T");
  EXPECT_FALSE(stored(0).contains("corrections"));

  // Patching a record to its own identifier is no clash, because the check for a free identifier
  // is given the record's own position.
  EXPECT_EQ(ok("correct_record", R"({"id":"r1","patch":{"id":"r1"}})")["id"], "r1");
  EXPECT_EQ(ok("correct_record", R"({"id":"r1","patch":{"id":"r9"}})")["id"], "r9");
  EXPECT_EQ(error("get_record", R"({"id":"r1"})"), "record not found: r1");
  // Two entries, from r1 to r1 and from r1 to r9; the refused attempt left none.
  EXPECT_EQ(ok("get_record", R"({"id":"r9"})")["corrections"].size(), 2u);
  // The old identifier is free again.
  submit(R"({"id":"r1","title":"new","body":"B"})");
  open();
  EXPECT_EQ(app->state.records.size(), 3u);
  EXPECT_EQ(ok("get_record", R"({"id":"r9"})")["title"], "T");
}

// Rows edited by hand so that one row's data carries another row's
// identifier: a correction that would store it under that identifier is
// refused, naming the record; every other change is saved as before.
TEST_F(RecordLifecycleTest, ACorrectionThatCanNeverBeStoredHoldsUpNothingElse) {
  submit(R"({"id":"a","title":"A","body":"B","created_at":"2026-01-01T00:00:00Z"})");
  submit(R"({"id":"b","title":"genuine","body":"B","created_at":"2026-01-02T00:00:00Z"})");
  // Only the JSON in the data column changes; the row keeps its id column "a", so two loaded
  // records now claim the identifier "b".
  execSQL("UPDATE records SET data = replace(data, '\"id\":\"a\"', '\"id\":\"b\"') WHERE id = 'a'");
  open();
  // The lookup takes the first record with the identifier, here the edited one, and its change
  // would collide with the genuine row "b".
  std::string refused = error("correct_record", R"({"id":"b","patch":{"title":"corrected"}})");
  EXPECT_EQ(refused.rfind("record cannot be stored: b: ", 0), 0u) << refused;
  submit(R"({"id":"later","title":"T","body":"B"})");
  ok("correct_record", R"({"id":"later","patch":{"title":"corrected"}})");
  open();
  EXPECT_EQ(ok("get_record", R"({"id":"later"})")["title"], "corrected");
  std::map<std::string, Object> stored = rowsByID("records");
  EXPECT_EQ(stored.at("a")["title"], "A");
  EXPECT_EQ(stored.at("b")["title"], "genuine");
}

TEST_F(RecordLifecycleTest, SupersedeByIdentifier) {
  EXPECT_EQ(error("supersede_record", R"({"id":"r1","successor":{}})"),
            "successor or successor_id is required");
  // An empty successor object counts as not given, and "successor_id" wins over "replacement_id".
  // No record called "later" exists, which is accepted.
  Value result = ok("supersede_record",
                    R"({"id":"r1","successor":{},"successor_id":"later","replacement_id":"r2"})");
  EXPECT_EQ(result["successor_id"], "later");
  EXPECT_EQ(result["record"]["status"], "superseded");
  EXPECT_EQ(result["record"]["superseded_by"], "later");
  EXPECT_FALSE(result["record"].contains("transitions"));
  result = ok("supersede_record", R"({"id":"r1","replacement_id":"r2"})");
  EXPECT_EQ(result["successor_id"], "r2");
  EXPECT_EQ(app->state.records.size(), 2u);
  EXPECT_FALSE(stored(1).contains("superseded_by"));
}

TEST_F(RecordLifecycleTest, SupersedeWithANewSuccessor) {
  // Moving r1 off its default status first lets the later check tell an untouched record from a
  // changed one.
  ok("transition_record", R"({"id":"r1","status":"active"})");
  EXPECT_EQ(error("supersede_record", R"({"id":"r1","successor":{"body":"B"}})"),
            "invalid record: title is required");
  EXPECT_EQ(
      error("supersede_record", R"({"id":"r1","successor":{"id":"r2","title":"S","body":"B"}})"),
      "record already exists: r2");
  // The successor is submitted while r1 still holds its identifier, so it cannot take that over.
  EXPECT_EQ(
      error("supersede_record", R"({"id":"r1","successor":{"id":"r1","title":"S","body":"B"}})"),
      "record already exists: r1");
  EXPECT_EQ(stored(0)["status"], "active");
  EXPECT_EQ(app->state.records.size(), 2u);

  Value result = ok("supersede_record",
                    R"({"id":"r1","successor":{"title":"S","body":"B"},"successor_id":"ignored"})");
  std::string successorID = argString(result, "successor_id");
  EXPECT_EQ(successorID.rfind("record_", 0), 0u);
  EXPECT_EQ(result["record"]["superseded_by"], successorID);
  // The single entry comes from the transition at the start; superseding adds none.
  EXPECT_EQ(result["record"]["transitions"].size(), 1u);
  open();
  Value successor = ok("get_record", "{\"id\":\"" + successorID + "\"}");
  EXPECT_EQ(successor["kind"], "note");
  EXPECT_EQ(successor["status"], "draft");
  EXPECT_EQ(ok("get_record", R"({"id":"r1"})")["status"], "superseded");
}

// The call reports the failure, but the change stays in memory. Once writes work again, the next
// successful call saves it along with its own, so both statuses are there after reopening.
TEST_F(RecordLifecycleTest, FailedSaveKeepsTheChange) {
  failRecordWrites();
  EXPECT_EQ(error("promote_record", R"({"id":"r1"})"), "records are refused");
  EXPECT_EQ(stored(0)["status"], "active");
  allowRecordWrites();
  ok("deprecate_record", R"({"id":"r2"})");
  open();
  EXPECT_EQ(stored(0)["status"], "active");
  EXPECT_EQ(stored(1)["status"], "deprecated");
}

// A record larger than the database accepts (its length limit lowered here)
// is refused at the call that makes it, naming the record; nothing changes,
// and later calls store as before.
TEST_F(RecordLifecycleTest, ARecordTooLargeForTheDatabaseChangesNothing) {
  sqlite3_limit(connectionOf(*app), SQLITE_LIMIT_LENGTH, 20000);
  const std::string wide(12000, 'w');
  const std::vector<Object> before = ToolCallTest::stored("records");
  // This must be a copy: a reference would compare the live record with itself and never show a
  // change.
  const Object r1 = stored(0);
  struct Case {
    std::string tool, arguments, error;
  };
  // The correction holds the wide body twice, once in the record and once in the patch kept by its
  // history entry, so 12000 characters become more than 24000 against a limit of 20000.
  const std::vector<Case> cases = {
      {"submit_record", R"({"id":"big","title":"T","body":")" + wide + R"("})",
       "record too large to store: big: "},
      {"correct_record", R"({"id":"r1","reason":"r","patch":{"body":")" + wide + R"("}})",
       "record too large to store: r1: "},
  };
  for (const Case& c : cases) {
    std::string message = error(c.tool, c.arguments);
    // Only the start of the message is compared; rfind with position 0 is a prefix test.
    EXPECT_EQ(message.rfind(c.error, 0), 0u) << message;
    EXPECT_EQ(app->state.records.size(), 2u) << c.tool;
    EXPECT_EQ(stored(0), r1) << c.tool;
    EXPECT_EQ(ToolCallTest::stored("records"), before) << c.tool;
  }
  EXPECT_EQ(error("get_record", R"({"id":"big"})"), "record not found: big");
  submit(R"({"id":"r3","title":"T3","body":"B3"})");
  ok("correct_record", R"({"id":"r1","reason":"r","patch":{"body":"C"}})");
  open();
  EXPECT_EQ(ok("get_record", R"({"id":"r1"})")["body"], "C");
  // One entry only: the refused correction left nothing behind in the history.
  EXPECT_EQ(ok("get_record", R"({"id":"r1"})")["corrections"].size(), 1u);
  EXPECT_EQ(ok("retrieve_records")["count"], 3);
}

}  // namespace
}  // namespace sorrel
