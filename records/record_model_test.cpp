/*
 * Pins down record validation at two levels: validateRecord and objectArgument called directly on
 * parsed JSON, then the record_template and validate_record tools called by name through the
 * fixture. The direct cases fix the order and wording of the findings and which object counts as
 * the record. The tool cases fix the JSON a caller gets back and check that neither tool stores a
 * record.
 */
#include "records/record_model.h"

#include <gtest/gtest.h>

#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

// Findings are compared as whole text, so a reworded finding or an added status in validateRecord
// must be matched here.
constexpr char kStatusFinding[] =
    "status should be draft, active, accepted, resolved, superseded, or deprecated";

// What counts as given is loose: the number 7 passes as a title and a single space as a body,
// while an empty string and null do not. Status is case-sensitive, so Draft is a finding, but an
// empty status passes like a missing one.
TEST(RecordValidation, FindingsInOrder) {
  struct Case {
    const char* record;
    std::vector<std::string> findings;
  } cases[] = {
      {R"({})", {"kind is required", "title is required", "body or summary is required"}},
      {R"({"kind":"note","title":"T","body":"B"})", {}},
      {R"({"kind":"note","title":"T","summary":"S"})", {}},
      {R"({"kind":"note","title":"T","body":" "})", {}},
      {R"({"kind":"note","title":7,"body":"B"})", {}},
      {R"({"kind":"note","title":"","body":null})",
       {"title is required", "body or summary is required"}},
      {R"({"kind":"note","title":"T","body":"B","status":"draft"})", {}},
      {R"({"kind":"note","title":"T","body":"B","status":"superseded"})", {}},
      {R"({"kind":"note","title":"T","body":"B","status":"Draft"})", {kStatusFinding}},
      {R"({"kind":"note","title":"T","body":"B","status":"archived"})", {kStatusFinding}},
      {R"({"kind":"note","title":"T","body":"B","status":""})", {}},
      {R"({"status":"x"})",
       {"kind is required", "title is required", "body or summary is required", kStatusFinding}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateRecord(jsonObject(c.record)), c.findings) << c.record;
  }
}

// The inner value is used only when it is an object with at least one key; for an empty object,
// text or null the whole argument object is the record, its "record" key included. An array of
// arguments ends as an empty object.
TEST(RecordValidation, RecordArgumentShapes) {
  struct Case {
    const char* args;
    const char* record;
  } cases[] = {
      {R"({"record":{"title":"T"},"kind":"k"})", R"({"title":"T"})"},
      {R"({"record":{},"title":"T"})", R"({"record":{},"title":"T"})"},
      {R"({"record":"text","title":"T"})", R"({"record":"text","title":"T"})"},
      {R"({"record":null})", R"({"record":null})"},
      {R"([1])", R"({})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(objectArgument(jsonObject(c.args), "record"), jsonObject(c.record)) << c.args;
  }
}

using RecordTemplateTest = ToolCallTest;

TEST_F(RecordTemplateTest, SameTemplateForEveryKind) {
  EXPECT_EQ(toJSON(ok("sorrel.record_template")),
            R"({"body":"","kind":"note","metadata":{},"scope":"workspace:local-agent",)"
            R"("status":"draft","tags":[],"title":""})");
  // Overwriting kind in the decision template and comparing it with the template for an empty kind
  // shows two things at once: kind is the only difference, and an empty kind means note.
  Value decision = ok("sorrel.record_template", R"({"kind":"decision"})");
  EXPECT_EQ(decision["kind"], "decision");
  decision["kind"] = "note";
  EXPECT_EQ(decision, ok("sorrel.record_template", R"({"kind":""})"));
  EXPECT_TRUE(app->state.records.empty());
}

TEST_F(RecordTemplateTest, ValidateRecordTool) {
  EXPECT_EQ(toJSON(ok("sorrel.validate_record")),
            R"({"findings":["kind is required","title is required",)"
            R"("body or summary is required"],"valid":false})");
  // A valid record gives null for findings, not an empty list.
  EXPECT_EQ(toJSON(ok("sorrel.validate_record", R"({"kind":"note","title":"T","body":"B"})")),
            R"({"findings":null,"valid":true})");
  // An empty inner object falls back to the top level; a non-empty one is used alone.
  EXPECT_EQ(
      ok("sorrel.validate_record", R"({"record":{},"kind":"n","title":"T","body":"B"})")["valid"],
      true);
  // The outer kind and body would make this record valid, but the inner object has a key, so only
  // its title counts and two findings remain.
  EXPECT_EQ(toJSON(ok("sorrel.validate_record",
                      R"({"record":{"title":"T"},"kind":"n","title":"T","body":"B"})")),
            R"({"findings":["kind is required","body or summary is required"],"valid":false})");
  EXPECT_TRUE(app->state.records.empty());
}

}  // namespace
}  // namespace sorrel
