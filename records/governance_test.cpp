/*
 * Sends prose, single records and a small workspace through the audit and governance tools and
 * compares the results with exact values. Findings pass through a helper that flattens them into
 * one string, so a test fails if a phrase is missing, extra or out of order. The workspace test
 * fills the collections both by submission and by direct puts, then checks the whole report as
 * JSON text.
 */
#include <gtest/gtest.h>

#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

using RecordGovernanceTest = ToolCallTest;

// The phrases an audit reports, in order, after checking the shape of each finding.
std::string phrases(const Value& audit) {
  std::string out;
  // An audit without findings returns null, not an empty list, so this exit skips the count check;
  // the last line of AuditSlopPhrases checks the zero count instead.
  if (audit["findings"].is_null()) return "(none)";
  EXPECT_EQ(audit["finding_count"], audit["findings"].size());
  for (const Value& finding : audit["findings"]) {
    EXPECT_EQ(finding["issue"],
              "vague or inflated wording; replace with concrete evidence or measurable behavior");
    EXPECT_EQ(finding.size(), 2u);
    out += argString(finding, "phrase") + "|";
  }
  return out;
}

// Phrases come out in the order of the phrase table, not of the text: "just works" is written
// first in the first case but reported last. A repeated phrase counts once, and "body" is read
// only when "text" is empty, so "plain words" hides the "robust" behind it.
TEST_F(RecordGovernanceTest, AuditSlopPhrases) {
  struct Case {
    const char* args;
    const char* phrases;
  } cases[] = {
      {R"({"text":"It just works. Obviously a Game Changer."})",
       "game changer|obviously|just works|"},
      {R"({"text":"","body":"robust"})", "robust|"},
      {R"({"text":"simply simply SIMPLY"})", "simply|"},
      {R"({"text":"robustness, unlocked, leveraged"})", "robust|leverage|unlock|"},
      {R"({"text":"cutting-edge, best in class, production-ready"})", "(none)"},
      {R"({"text":"CUTTING EDGE Best-In-Class production ready"})",
       "best-in-class|cutting edge|production ready|"},
      {R"({"text":"REVOLUTIONÄRY SEAMLESS"})", "seamless|"},
      {R"({"text":"everyone knows experts agree synergy supercharge scalable transformative"})",
       "transformative|scalable|synergy|supercharge|experts agree|everyone knows|"},
      {R"({"text":"plain words","body":"robust"})", "(none)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(phrases(ok("sorrel.audit_slop", c.args)), c.phrases) << c.args;
  EXPECT_EQ(toJSON(ok("sorrel.audit_slop")), R"({"finding_count":0,"findings":null})");
}

// The inline record has no status either, yet only the title is reported, because a missing status
// is validated as "draft".
TEST_F(RecordGovernanceTest, GovernRecord) {
  Value given = ok("govern_record", R"({"record":{"kind":"n","body":"robust and seamless"}})");
  EXPECT_EQ(given["valid"], false);
  EXPECT_EQ(given["record_findings"], json(R"(["title is required"])"));
  EXPECT_EQ(phrases(given["slop"]), "seamless|robust|");

  // Title and summary both hold listed phrases, but the audit reads the body alone and finds
  // nothing.
  std::string id = submit(R"({"title":"revolutionary","summary":"game changer","body":"plain"})");
  Value stored = ok("govern_record", "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(toJSON(stored),
            R"({"record_findings":null,"slop":{"finding_count":0,"findings":null},"valid":true})");
  // An empty "record" object means the record is looked up.
  EXPECT_EQ(ok("govern_record", "{\"record\":{},\"record_id\":\"" + id + "\"}")["valid"], true);
  EXPECT_EQ(error("govern_record"), "record id is required");
  EXPECT_EQ(error("govern_record", R"({"record":{},"id":"nope"})"), "record not found: nope");
}

// Two drafts are counted: the first capability record, which got "draft" by default, and "c1".
// "Capability" and "Draft" differ in case and do not match. "capability_count" covers the
// capabilities collection only, so it is 2 however many records have that kind.
TEST_F(RecordGovernanceTest, GovernWorkspaceCounts) {
  submit(R"({"title":"T","body":"B","kind":"capability"})");
  submit(R"({"title":"T","body":"B","kind":"Capability"})");
  submit(R"({"title":"T","body":"B","kind":"capability","status":"active"})");
  submit(R"({"title":"T","summary":"S"})");
  put(app->state.capabilities, R"({"id":"c1","status":"draft"})");
  put(app->state.capabilities, R"({"id":"c2","status":"Draft"})");
  put(app->state.artifacts, R"({"id":"a1"})");
  put(app->state.actions, R"({"id":"x1"})");
  std::string id = submit(R"({"title":"T","body":"B"})");
  // Submission refuses a record with neither body nor summary, so the one that counts as
  // "missing_body" is made by a correction, which validates nothing. Null and the empty string
  // both count as lacking.
  ok("correct_record", "{\"id\":\"" + id + "\",\"patch\":{\"body\":null,\"summary\":\"\"}}");
  EXPECT_EQ(toJSON(ok("govern_workspace", R"({"workspace":"ignored"})")),
            R"({"action_count":1,"actions_enabled":false,"artifact_count":1,)"
            R"("capability_count":2,"draft_capabilities":2,"missing_body":1,)"
            R"("record_count":5,"workspace":"local-agent"})");
}

}  // namespace
}  // namespace sorrel
