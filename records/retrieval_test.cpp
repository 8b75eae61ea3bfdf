/*
 * Tests retrieve_records and get_record through tool calls on stored records: the kind, status and
 * scope filters, the word search, the limits, the order, and lookup by identifier. Most tests run
 * a table of arguments against the expected titles or counts, so the order of the submit calls is
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

class RecordRetrievalTest : public ToolCallTest {
 protected:
  // The titles of the records a retrieve_records call gives, checking "count".
  std::string titles(std::string_view arguments) {
    Value result = ok("retrieve_records", arguments);
    std::string out;
    for (const Value& record : result["records"]) out += argString(record, "title") + " ";
    // Without paging, "count" is the number of records returned, not the number that match.
    EXPECT_EQ(result["count"], result["records"].size()) << arguments;
    return out;
  }
};

// Kind and status must match as a whole, while scope only has to contain the text: "SPACE" finds
// both "Workspace:Space-1" and "my SPACE". An empty or null filter is no filter.
TEST_F(RecordRetrievalTest, FiltersIgnoreCase) {
  submit(R"({"title":"a","body":"B","kind":"note","scope":"Workspace:Space-1"})");
  submit(R"({"title":"b","body":"B","kind":"Issue","status":"active","scope":"repo"})");
  submit(R"({"id":"c","title":"c","body":"B","kind":"note","scope":"my SPACE"})");
  // Puts upper case on the stored side, so the status cases show that both sides are folded, not
  // just the argument.
  ok("transition_record", R"({"id":"c","status":"ACTIVE"})");
  struct Case {
    const char* args;
    const char* titles;
  } cases[] = {
      {R"({})", "a b c "},
      {R"({"kind":"NOTE"})", "a c "},
      {R"({"kind":"issue","status":"active"})", "b "},
      {R"({"status":"Active"})", "b c "},
      {R"({"scope":"SPACE"})", "a c "},
      {R"({"kind":"note","scope":"space","status":"draft"})", "a "},
      {R"({"kind":"nothing"})", ""},
      {R"({"kind":"","status":null})", "a b c "},
  };
  for (const Case& c : cases) EXPECT_EQ(titles(c.args), c.titles) << c.args;
  // No match gives an empty list, not null.
  EXPECT_EQ(toJSON(ok("retrieve_records", R"({"kind":"nothing"})")), R"({"count":0,"records":[]})");
}

// Every word must occur somewhere in the record's JSON text, keys and punctuation included, which
// is why "owner": with its quotes finds a metadata key. Only the first non-empty argument is
// searched: with q "deploy" and text "ada", the second is ignored. A query of spaces has no words
// and matches all.
TEST_F(RecordRetrievalTest, SearchCoversTheWholeJSONText) {
  submit(R"({"title":"Deploy notes","body":"Rolled back","tags":["Release-7"]})");
  submit(R"({"title":"Other","body":"x","metadata":{"owner":"Ada Lovelace"}})");
  submit(R"({"title":"Third","body":"deploy ada"})");
  struct Case {
    const char* args;
    const char* titles;
  } cases[] = {
      {R"({"q":"release-7"})", "Deploy notes "},
      {R"({"q":"ADA"})", "Other Third "},
      {R"({"q":"deploy rolled"})", "Deploy notes "},
      {R"({"q":"deploy","text":"ada"})", "Deploy notes Third "},
      {R"({"q":"","text":"ada"})", "Other Third "},
      {R"({"query":"owner","task":"x"})", "Other "},
      {R"({"task":"third"})", "Third "},
      {R"({"q":"   "})", "Deploy notes Other Third "},
      {R"({"q":"\"owner\":"})", "Other "},
      {R"({"q":"missing"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(titles(c.args), c.titles) << c.args;
}

// 210 records exceed the cap of 200, so both the cap and the default of 40 can be seen. Zero,
// negative and unreadable limits mean the default, "3" is read as a number, and 2.9 is cut to 2.
TEST_F(RecordRetrievalTest, LimitsAndBounds) {
  for (int i = 0; i < 210; ++i) {
    EXPECT_TRUE(app->state.records.append(json(R"({"title":"t","body":"b","kind":"note"})")).ok());
  }
  struct Case {
    const char* args;
    size_t count;
  } cases[] = {
      {R"({})", 40},
      {R"({"limit":0})", 40},
      {R"({"limit":-5})", 40},
      {R"({"limit":"x"})", 40},
      {R"({"limit":1000})", 200},
      {R"({"limit":"3"})", 3},
      {R"({"limit":2.9})", 2},
      {R"({"limit":200})", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ok("retrieve_records", c.args)["count"], c.count) << c.args;
  }
}

// Reopening before the read makes the order depend on what was saved. Of the 50 records the
// default limit keeps the first 40, r0 to r39.
TEST_F(RecordRetrievalTest, OldestFirstAfterRestart) {
  for (int i = 0; i < 50; ++i) submit("{\"title\":\"r" + std::to_string(i) + "\",\"body\":\"b\"}");
  open();
  std::string want;
  for (int i = 0; i < 40; ++i) want += "r" + std::to_string(i) + " ";
  EXPECT_EQ(titles("{}"), want);
}

TEST_F(RecordRetrievalTest, GetRecordByIdentifier) {
  std::string id = submit(R"({"title":"T","body":"B"})");
  EXPECT_EQ(ok("get_record", "{\"id\":\"" + id + "\"}")["title"], "T");
  EXPECT_EQ(ok("get_record", "{\"record_id\":\"" + id + "\"}")["title"], "T");
  // An empty id counts as missing, so record_id is read; when both are empty or null the call
  // fails.
  EXPECT_EQ(ok("get_record", "{\"id\":\"\",\"record_id\":\"" + id + "\"}")["title"], "T");
  EXPECT_EQ(error("get_record"), "record id is required");
  EXPECT_EQ(error("get_record", R"({"id":null,"record_id":""})"), "record id is required");
  // Identifiers are case-sensitive, unlike the filters. The check needs a generated identifier
  // with at least one lower-case letter, or the upper-case copy would be the same. The cast to
  // unsigned char is there because toupper is undefined for negative values.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error("get_record", "{\"id\":\"" + upper + "\"}"), "record not found: " + upper);
  // Only "id" identifies a record, never "name".
  submit(R"({"name":"named","title":"T","body":"B"})");
  EXPECT_EQ(error("get_record", R"({"id":"named"})"), "record not found: named");
  // A numeric id works on both sides, when submitting and when reading back.
  submit(R"({"id":12,"title":"Twelve","body":"B"})");
  EXPECT_EQ(ok("get_record", R"({"id":12})")["title"], "Twelve");
}

}  // namespace
}  // namespace sorrel
