/*
 * Tests related_records through the tool call: which records count as related, in what order they
 * come, and how the limit and the count differ. Records are mostly made with submit and linked
 * with supersede_record or tags; some are put straight into the collection to get shapes or
 * numbers that submitting would make awkward.
 */
#include <gtest/gtest.h>

#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

class RelatedRecordsTest : public ToolCallTest {
 protected:
  // Condenses a result to the identifiers in order and the count in brackets, such as "b f (2)"; a
  // record without an id shows as "-".
  std::string ids(std::string_view arguments) {
    Value result = ok("related_records", arguments);
    std::string out;
    for (const Value& record : result["records"]) out += argString(record, "id", "-") + " ";
    return out + "(" + std::to_string(result["count"].get<int64_t>()) + ")";
  }
};

// Tags match exactly, so "Deploy" does not join c to a, but their form is loose: the plain string
// "deploy" acts as a list of one, and the number 7 equals the text "7".
TEST_F(RelatedRecordsTest, SupersessionAndTags) {
  submit(R"({"id":"a","title":"T","body":"B","tags":["deploy","db"]})");
  submit(R"({"id":"b","title":"T","body":"B","tags":"deploy"})");
  submit(R"({"id":"c","title":"T","body":"B","tags":["Deploy"]})");
  submit(R"({"id":"d","title":"T","body":"B"})");
  submit(R"({"id":"e","title":"T","body":"B","tags":[7]})");
  submit(R"({"id":"f","title":"T","body":"B","tags":["7","db"]})");
  submit(R"({"id":"lonely","title":"T","body":"B"})");
  ok("supersede_record", R"({"id":"c","successor_id":"d"})");
  // g is named before it exists; the link is found by identifier once g is submitted. Only one
  // step is followed, so c lists d but not g.
  ok("supersede_record", R"({"id":"d","successor_id":"g"})");
  submit(R"({"id":"g","title":"T","body":"B"})");
  struct Case {
    const char* args;
    const char* ids;
  } cases[] = {
      {R"({"id":"a"})", "b f (2)"},  {R"({"id":"b"})", "a (1)"},        {R"({"id":"c"})", "d (1)"},
      {R"({"id":"d"})", "c g (2)"},  {R"({"record_id":"g"})", "d (1)"}, {R"({"id":"e"})", "f (1)"},
      {R"({"id":"lonely"})", "(0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.args), c.ids) << c.args;
  EXPECT_EQ(toJSON(ok("related_records", R"({"id":"lonely"})")), R"({"count":0,"records":[]})");
  EXPECT_EQ(error("related_records"), "record id is required");
}

TEST_F(RelatedRecordsTest, ARecordWithoutIdentifierLinksOnlyByTag) {
  submit(R"({"id":"a","title":"T","body":"B"})");
  submit(R"({"id":"x","title":"T","body":"B"})");
  // a has no superseded_by and x now has an empty id. The emptiness check in relatedRecords keeps
  // these two blanks from being matched.
  ok("correct_record", R"({"id":"x","patch":{"id":""}})");
  EXPECT_EQ(ids(R"({"id":"a"})"), "(0)");
  ok("correct_record", R"({"id":"a","patch":{"tags":["t"]}})");
  // Position 1 is x, the second record submitted; its replacement has no id key at all, yet the
  // shared tag relates it.
  EXPECT_TRUE(app->state.records.replace(1, json(R"({"title":"T","body":"B","tags":["t"]})")).ok());
  EXPECT_EQ(ids(R"({"id":"a"})"), "- (1)");
}

TEST_F(RelatedRecordsTest, LimitCutsButCountDoesNot) {
  submit(R"({"id":"given","title":"T","body":"B","tags":["shared"]})");
  for (int i = 0; i < 250; ++i) {
    EXPECT_TRUE(app->state.records
                    .append(json("{\"id\":\"r" + std::to_string(i) +
                                 "\",\"title\":\"T\",\"body\":\"B\",\"tags\":[\"shared\"]}"))
                    .ok());
  }
  struct Case {
    const char* args;
    size_t length;
  } cases[] = {
      {R"({"id":"given"})", 20},
      {R"({"id":"given","limit":0})", 20},
      {R"({"id":"given","limit":-1})", 20},
      {R"({"id":"given","limit":250})", 200},
      {R"({"id":"given","limit":"5"})", 5},
  };
  // The bitmap spans four words: given is position 0 and cleared, leaving 63 + 64 + 64 + 59 = 250
  // bits to count. A limit of 0 or -1 means the default 20, and 250 is capped at 200.
  for (const Case& c : cases) {
    Value result = ok("related_records", c.args);
    EXPECT_EQ(result["records"].size(), c.length) << c.args;
    EXPECT_EQ(result["count"], 250) << c.args;
    EXPECT_EQ(result["records"][0]["id"], "r0");
  }
}

}  // namespace
}  // namespace sorrel
