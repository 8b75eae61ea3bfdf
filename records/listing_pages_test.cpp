// Paging through records: "offset" on retrieve_records and get_relevant_context.
#include <gtest/gtest.h>

#include "format/json_text.h"
#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

class RecordPages : public ToolCallTest {
 protected:
  void SetUp() override {
    ToolCallTest::SetUp();
    // rec-0..rec-9 (titles no identifier can hold); the even ones are active.
    for (int i = 0; i < 10; ++i) {
      // Five of the ten are active (0, 2, 4, 6 and 8), which gives the total of 5 in the filtered
      // cases.
      std::string status = i % 2 == 0 ? "active" : "draft";
      submit("{\"title\":\"rec-" + std::to_string(i) + "\",\"body\":\"b\",\"status\":\"" + status +
             "\"}");
    }
  }

  // Every title is followed by a blank, the last included, so an empty list gives "".
  static std::string titles(const Value& list) {
    std::string out;
    for (const Value& item : list) out += argString(item, "title") + " ";
    return out;
  }
};

// The offset counts matches, not stored records: with status "ACTIVE", offset 1 skips rec-0 and a
// limit of 2 gives rec-2 and rec-4. "total" is the number of matches before paging, so it stays 10
// even when offset 10 leaves an empty page. A negative offset starts at the beginning, and a
// number given as text is accepted.
TEST_F(RecordPages, RetrieveStepsThroughTheMatches) {
  struct Case {
    const char* args;
    const char* titles;
    int64_t total;
  } cases[] = {
      {R"({"offset":0,"limit":3})", "rec-0 rec-1 rec-2 ", 10},
      {R"({"offset":3,"limit":3})", "rec-3 rec-4 rec-5 ", 10},
      {R"({"offset":9,"limit":3})", "rec-9 ", 10},
      {R"({"offset":10,"limit":3})", "", 10},
      {R"({"offset":-4,"limit":2})", "rec-0 rec-1 ", 10},
      {R"({"offset":"1","status":"ACTIVE","limit":2})", "rec-2 rec-4 ", 5},
      {R"({"offset":0,"status":"active","limit":1})", "rec-0 ", 5},
      {R"({"offset":1,"q":"rec-7"})", "", 1},
      {R"({"offset":0,"kind":"issue"})", "", 0},
  };
  for (const Case& c : cases) {
    Value result = ok("retrieve_records", c.args);
    EXPECT_EQ(titles(result["records"]), c.titles) << c.args;
    EXPECT_EQ(result["count"], result["records"].size()) << c.args;
    EXPECT_EQ(result["total"], c.total) << c.args;
  }
}

// Null and the empty string both count as no offset, and only a given offset adds "total".
// Comparing JSON text catches any added key.
TEST_F(RecordPages, WithoutOffsetResultsAreUnchanged) {
  for (const char* args : {R"({})", R"({"limit":3})", R"({"status":"active","limit":2})"}) {
    Value plain = ok("retrieve_records", args);
    EXPECT_FALSE(plain.contains("total")) << args;
    Object unset = json(args);
    unset["offset"] = nullptr;
    EXPECT_EQ(toJSON(ok("retrieve_records", toJSON(unset))), toJSON(plain)) << args;
    unset["offset"] = "";
    EXPECT_EQ(toJSON(ok("get_relevant_context", toJSON(unset))),
              toJSON(ok("get_relevant_context", args)))
        << args;
  }
}

TEST_F(RecordPages, ContextListsPageAlike) {
  // Titles that cannot occur inside generated identifiers or timestamps.
  ok("store_artifact", R"({"title":"art-0"})");
  ok("store_artifact", R"({"title":"art-1"})");
  ok("store_artifact", R"({"title":"art-2"})");
  // The offset applies to each list separately, so records and artifacts both skip their first
  // item.
  Value page = ok("get_relevant_context", R"({"limit":2,"offset":1})");
  EXPECT_EQ(titles(page["records"]), "rec-1 rec-2 ");
  EXPECT_EQ(titles(page["artifacts"]), "art-1 art-2 ");
  EXPECT_FALSE(page.contains("total"));
  // Only one artifact matches and the offset skips it; the result is an empty list, not null.
  Value last = ok("get_relevant_context", R"({"q":"art-2","offset":1})");
  EXPECT_EQ(last["artifacts"], Value::array());
  // The context pack reads the same context, and pages only that.
  Value pack = ok("get_context_pack", R"({"limit":2,"offset":2})");
  EXPECT_EQ(titles(pack["context"]["artifacts"]), "art-2 ");
}

}  // namespace
}  // namespace sorrel
