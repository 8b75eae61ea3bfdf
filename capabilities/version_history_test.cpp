// Reading capabilities page by page: find_capabilities with "status" and
// "offset", and with "kind" capability_version the stored version snapshots.
#include "capabilities/version_history.h"

#include <gtest/gtest.h>

#include "format/json_text.h"
#include "server/tool_call_fixture.h"

namespace sorrel {
namespace {

class CapabilityPages : public ToolCallTest {
 protected:
  // Joins the titles with a space after each, so one string comparison checks both order and
  // number; an empty list gives "".
  static std::string titles(const Value& list) {
    std::string out;
    for (const Value& item : list) out += argString(item, "title") + " ";
    return out;
  }
};

// Builds six items: drafts cap-0 to cap-4, of which cap-3 is promoted, and the record cap-5.
// Records follow the capabilities, and the capital in its "kind" must not matter.
TEST_F(CapabilityPages, StatusFilterAndOffset) {
  for (int i = 0; i < 5; ++i) draft("{\"title\":\"cap-" + std::to_string(i) + "\"}");
  std::string third =
      argString(ok("find_capabilities", R"({"q":"cap-3"})")["capabilities"][0], "id");
  ok("promote_capability", "{\"id\":\"" + third + "\",\"reason\":\"tested\"}");
  submit(R"({"title":"cap-5","body":"b","kind":"Capability","status":"active"})");
  // "total" is expected only when an offset is given, even 0, and counts the matches before the
  // page is cut. With status draft, four items match (cap-0, 1, 2, 4); offset 1 and limit 2 leave
  // cap-1 and cap-2. An offset of 6, sent as text, lies just past the end: an empty page, total 6.
  struct Case {
    const char* args;
    const char* titles;
    int64_t total;  // -1: no "total" expected
  } cases[] = {
      {R"({"status":"ACTIVE"})", "cap-3 cap-5 ", -1},
      {R"({"status":"draft","offset":1,"limit":2})", "cap-1 cap-2 ", 4},
      {R"({"offset":4,"limit":10})", "cap-4 cap-5 ", 6},
      {R"({"offset":"6"})", "", 6},
      {R"({"status":"revoked","offset":0})", "", 0},
      {R"({"limit":2})", "cap-0 cap-1 ", -1},
  };
  for (const Case& c : cases) {
    Value result = ok("find_capabilities", c.args);
    EXPECT_EQ(titles(result["capabilities"]), c.titles) << c.args;
    // The same list is answered under two keys, which must not drift apart.
    EXPECT_EQ(result["abilities"], result["capabilities"]) << c.args;
    if (c.total < 0) {
      EXPECT_FALSE(result.contains("total")) << c.args;
    } else {
      EXPECT_EQ(result["total"], c.total) << c.args;
    }
  }
  // A null offset and an empty status count as not given, so no "total" appears either.
  EXPECT_EQ(toJSON(ok("find_capabilities", R"({"limit":2,"offset":null,"status":""})")),
            toJSON(ok("find_capabilities", R"({"limit":2})")));
}

// Capability A is refined three times, the last time refused, and B once: four snapshots in all.
TEST_F(CapabilityPages, VersionSnapshotsOldestFirst) {
  std::string a = draft(R"({"title":"A1","purpose":"first"})");
  std::string b = draft(R"({"title":"B1"})");
  ok("refine_capability", "{\"id\":\"" + a + "\",\"title\":\"A2\"}");
  ok("refine_capability", "{\"id\":\"" + b + "\",\"title\":\"B2\"}");
  ok("refine_capability", "{\"id\":\"" + a + "\",\"patch\":{\"purpose\":\"second\"}}");
  // A refused refinement still leaves its snapshot.
  error("refine_capability", "{\"id\":\"" + a + "\",\"patch\":{\"status\":\"retired\"}}");

  // The closing brace is left off so that each call below can add its own arguments.
  std::string ofA = "{\"kind\":\"capability_version\",\"capability_id\":\"" + a + "\"";
  Value all = ok("find_capabilities", ofA + "}");
  EXPECT_EQ(all["count"], 3);
  // Each title is the one before its refinement: A1 before the renaming, then A2 before the
  // purpose patch and again before the refused one.
  EXPECT_EQ(titles(all["versions"]), "A1 A2 A2 ");
  for (const Value& snapshot : all["versions"]) {
    EXPECT_EQ(snapshot["capability_id"], a);
    EXPECT_EQ(snapshot["kind"], "capability_version");
    EXPECT_EQ(argString(snapshot, "id").rfind("capability_version_", 0), 0u);
  }
  // The purpose patch ran between these two snapshots, so only the later one shows its effect.
  EXPECT_EQ(all["versions"][1]["purpose"], "first");
  EXPECT_EQ(all["versions"][2]["purpose"], "second");
  EXPECT_FALSE(all.contains("capabilities"));

  Value page = ok("find_capabilities", ofA + ",\"offset\":1,\"limit\":1}");
  // The count stays at 3 although the page holds one snapshot.
  EXPECT_EQ(page["count"], 3);
  EXPECT_EQ(titles(page["versions"]), "A2 ");
  EXPECT_EQ(ok("find_capabilities", ofA + ",\"q\":\"second\"}")["count"], 1);
  // Ranked, the snapshot holding both words comes first.
  Value ranked = ok("find_capabilities", ofA + ",\"q\":\"A2 second\",\"match\":\"any\"}");
  // The oldest snapshot, titled A1 with purpose "first", holds neither word and drops out. The
  // newest holds both and moves ahead of the older A2.
  EXPECT_EQ(ranked["count"], 2);
  EXPECT_EQ(ranked["versions"][0]["purpose"], "second");
  EXPECT_EQ(ok("find_capabilities", R"({"kind":"capability_version"})")["count"], 4);
  // An unknown capability gives an empty list, not an error.
  EXPECT_EQ(toJSON(ok("find_capabilities", R"({"kind":"capability_version","capability_id":"x"})")),
            R"({"count":0,"versions":[]})");
  // Another kind keeps the ordinary search.
  EXPECT_EQ(titles(ok("find_capabilities", R"({"kind":"Capability_Version"})")["capabilities"]),
            "A2 B2 ");

  open();  // snapshots are read from the database, also after a restart
  EXPECT_EQ(ok("find_capabilities", ofA + "}")["count"], 3);
}

}  // namespace
}  // namespace sorrel
