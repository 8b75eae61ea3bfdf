/*
 * Drives submit_record and sorrel.capture_learning through the fixture and checks what they
 * return, what they refuse and what remains after reopening. ok() gives a call's result, error()
 * its message, and open() loads the app again, so assertions after it look at stored data rather
 * than memory. The cases cover defaults, the choice between an inner record and the top-level
 * arguments, identifier clashes, a failed save and the caller's arguments.
 */
#include <gtest/gtest.h>

#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

using RecordCaptureTest = ToolCallTest;

// Nine keys are expected: the given title and body, plus id, kind, status, scope, workspace,
// created_at and updated_at filled in by the handler.
TEST_F(RecordCaptureTest, SubmitFillsDefaultsAndSaves) {
  Value record = ok("submit_record", R"({"title":"T","body":"B"})");
  EXPECT_EQ(record["kind"], "note");
  EXPECT_EQ(record["status"], "draft");
  EXPECT_EQ(record["scope"], "workspace:local-agent");
  EXPECT_EQ(record["workspace"], "local-agent");
  EXPECT_EQ(argString(record, "id").rfind("record_", 0), 0u);
  EXPECT_EQ(record["created_at"], record["updated_at"]);
  EXPECT_EQ(record["created_at"].get<std::string>().size(), 20u);
  EXPECT_EQ(record.size(), 9u);

  open();
  ASSERT_EQ(app->state.records.size(), 1u);
  EXPECT_EQ(app->state.records.at(0), record);
}

TEST_F(RecordCaptureTest, CaptureDefaultsToActiveEvidence) {
  Value record = ok("sorrel.capture_learning", R"({"title":"T","body":"B"})");
  EXPECT_EQ(record["kind"], "evidence");
  EXPECT_EQ(record["status"], "active");
  // The inner object has content, so it alone is the record: the outer status "x" is dropped, and
  // the missing status becomes active instead of failing validation.
  Value inner = ok("sorrel.capture_learning",
                   R"({"record":{"title":"T","summary":"S","kind":"decision"},"status":"x"})");
  EXPECT_EQ(inner["kind"], "decision");
  EXPECT_EQ(inner["status"], "active");
  EXPECT_FALSE(inner.contains("record"));
  // Statuses are case-sensitive, so "Active" is invalid, and both findings arrive in one message
  // joined by a semicolon.
  EXPECT_EQ(error("sorrel.capture_learning", R"({"body":"B","status":"Active"})"),
            "invalid record: title is required; status should be draft, active, accepted, "
            "resolved, superseded, or deprecated");
}

// Given values win over defaults except for workspace and updated_at, which are set anew on every
// submission. created_at is kept as plain text, even "yesterday", and unknown keys pass through.
TEST_F(RecordCaptureTest, GivenValuesAndShapes) {
  Value record =
      ok("submit_record", R"({"id":"r1","kind":"issue","status":"resolved","scope":"repo:x",)"
                          R"("workspace":"other","created_at":"yesterday","updated_at":"old",)"
                          R"("title":"T","body":"B","extra":{"n":1}})");
  EXPECT_EQ(record["id"], "r1");
  EXPECT_EQ(record["kind"], "issue");
  EXPECT_EQ(record["status"], "resolved");
  EXPECT_EQ(record["scope"], "repo:x");
  EXPECT_EQ(record["workspace"], "local-agent");
  EXPECT_EQ(record["created_at"], "yesterday");
  EXPECT_NE(record["updated_at"], "old");
  EXPECT_EQ(record["extra"], json(R"({"n":1})"));

  // A non-empty "record" object is the record; the outer keys are ignored.
  Value inner = ok("submit_record", R"({"record":{"title":"I","body":"B"},"tags":["outer"]})");
  EXPECT_EQ(inner["title"], "I");
  EXPECT_FALSE(inner.contains("tags"));
  // An empty one is stored as an ordinary key of the top-level record.
  Value outer = ok("submit_record", R"({"record":{},"title":"O","body":"B"})");
  EXPECT_EQ(outer["record"], emptyObject());
}

// In the last case the inner record holds only a kind, yet that is enough for it to be chosen, so
// the outer title and body do not count.
TEST_F(RecordCaptureTest, InvalidRecordsAddNothing) {
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {R"({"body":"B"})", "invalid record: title is required"},
      {R"({"title":"T"})", "invalid record: body or summary is required"},
      {R"({"title":"T","body":"B","status":"archived"})",
       "invalid record: status should be draft, active, accepted, resolved, superseded, or "
       "deprecated"},
      {R"({"record":{"kind":"k"},"title":"T","body":"B"})",
       "invalid record: title is required; body or summary is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(error("submit_record", c.args), c.message) << c.args;
  open();
  EXPECT_TRUE(app->state.records.empty());
}

TEST_F(RecordCaptureTest, DuplicateIdentifiersAreRefused) {
  submit(R"({"id":"r1","title":"T","body":"B"})");
  submit(R"({"id":5,"title":"T","body":"B"})");
  EXPECT_EQ(error("submit_record", R"({"id":"r1","title":"T","body":"B"})"),
            "record already exists: r1");
  EXPECT_EQ(error("sorrel.capture_learning", R"({"record":{"id":"r1","title":"T","body":"B"}})"),
            "record already exists: r1");
  // Identifiers are compared as texts: the number 5 and the text 5 are one row.
  EXPECT_EQ(error("submit_record", R"({"id":"5","title":"T","body":"B"})"),
            "record already exists: 5");
  // Byte for byte: another case is another identifier; an empty one gets a new identifier.
  submit(R"({"id":"R1","title":"T","body":"B"})");
  std::string generated = submit(R"({"id":"","title":"T","body":"B"})");
  EXPECT_EQ(generated.rfind("record_", 0), 0u);
  // The four are r1, the number 5, R1 and the generated one; the refused calls added nothing.
  EXPECT_EQ(app->state.records.size(), 4u);
  open();
  EXPECT_EQ(app->state.records.size(), 4u);
}

TEST_F(RecordCaptureTest, IdentifierOfARowWithoutIdIsTaken) {
  std::string id = submit(R"({"title":"T","body":"B"})");
  // The record loses its "id"; its row is saved under a generated identifier.
  ok("correct_record", "{\"id\":\"" + id + "\",\"patch\":{\"id\":\"\"}}");
  // The row has an identifier of its own although the record has none, and a new record must not
  // reuse it.
  std::string rowID = app->state.records.row(0).id;
  ASSERT_FALSE(rowID.empty());
  EXPECT_EQ(error("submit_record", "{\"id\":\"" + rowID + "\",\"title\":\"T\",\"body\":\"B\"}"),
            "record already exists: " + rowID);
  EXPECT_TRUE(app->save().ok());
}

TEST_F(RecordCaptureTest, FailedSaveKeepsTheRecordForTheNextSave) {
  failRecordWrites();
  EXPECT_EQ(error("submit_record", R"({"id":"r1","title":"T","body":"B"})"), "records are refused");
  // The error does not undo the append: r1 stays in memory, and the save made for r2 writes both,
  // with r1 still first.
  EXPECT_EQ(app->state.records.size(), 1u);
  allowRecordWrites();
  submit(R"({"id":"r2","title":"T","body":"B"})");
  open();
  ASSERT_EQ(app->state.records.size(), 2u);
  EXPECT_EQ(app->state.records.at(0)["id"], "r1");
}

// Handlers get the argument object by reference, so a default written straight into it, such as
// kind, would show up here.
TEST_F(RecordCaptureTest, CallersArgumentsAreNotChanged) {
  Object args = json(R"({"record":{"title":"T","body":"B"}})");
  Object before = args;
  ASSERT_TRUE(callTool(*app, "sorrel.capture_learning", &args).ok());
  EXPECT_EQ(args, before);
}

}  // namespace
}  // namespace sorrel
