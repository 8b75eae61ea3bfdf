// Paging through actions and runs, and listing the receipts of single action
// runs: "offset" on list_actions and list_runs, and list_runs with "kind"
// action_receipt.
#include <gtest/gtest.h>

#include "format/json_text.h"
#include "server/tool_call_fixture.h"

namespace sorrel::action_testing {
namespace {

class ListingPages : public ToolCallTest {
 protected:
  // Puts a space after each title, the last one too, so a single comparison checks both which
  // items are listed and their order. An empty list gives "".
  static std::string titles(const Value& list) {
    std::string out;
    for (const Value& item : list) out += argString(item, "title") + " ";
    return out;
  }
};

TEST_F(ListingPages, ActionsPage) {
  for (int i = 0; i < 4; ++i) ok("create_action", "{\"title\":\"act-" + std::to_string(i) + "\"}");
  // Of act-0 to act-3 the offset skips one and the limit keeps two; total still counts all four.
  Value page = ok("list_actions", R"({"offset":1,"limit":2})");
  EXPECT_EQ(titles(page["actions"]), "act-1 act-2 ");
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["execution_enabled"], false);
  // The search is applied before the offset: only act-3 matches, and offset 1 skips it.
  EXPECT_EQ(titles(ok("list_actions", R"({"offset":1,"q":"act-3"})")["actions"]), "");
  Value plain = ok("list_actions", R"({"limit":2})");
  // total appears only when an offset is given, and a null offset counts as not given.
  EXPECT_FALSE(plain.contains("total"));
  EXPECT_EQ(toJSON(ok("list_actions", R"({"limit":2,"offset":null})")), toJSON(plain));
}

TEST_F(ListingPages, RunsPageAndCountStaysTheTotal) {
  for (int i = 0; i < 5; ++i)
    ok("start_capability_run", "{\"title\":\"run" + std::to_string(i) + "\"}");
  Value page = ok("list_runs", R"({"offset":2,"limit":2})");
  EXPECT_EQ(titles(page["runs"]), "run2 run3 ");
  // list_runs reports the full number as count with or without an offset, so it adds no total.
  EXPECT_EQ(page["count"], 5);
  EXPECT_FALSE(page.contains("total"));
  // An empty string is also read as no offset.
  EXPECT_EQ(toJSON(ok("list_runs", R"({"offset":"","limit":2})")),
            toJSON(ok("list_runs", R"({"limit":2})")));
}

TEST_F(ListingPages, ReceiptsOfActionRuns) {
  ok("create_action", R"({"id":"guide","type":"manual","instructions":"read the log"})");
  ok("create_action", R"({"id":"build","type":"command","command":"true"})");
  ok("run_action", R"({"id":"guide"})");
  error("run_action", R"({"id":"build"})");  // execution is off: no receipt
  ok("run_action", R"({"name":"guide"})");
  // This run must stay out of the receipts, and it is the one run counted by the last check.
  ok("start_capability_run");

  Value receipts = ok("list_runs", R"({"kind":"action_receipt"})");
  EXPECT_EQ(receipts["count"], 2);
  EXPECT_FALSE(receipts.contains("runs"));
  ASSERT_EQ(receipts["receipts"].size(), 2u);
  const Value& first = receipts["receipts"][0];
  EXPECT_EQ(first["kind"], "action_receipt");
  EXPECT_EQ(first["title"], "Action run: guide");
  EXPECT_EQ(first["status"], "manual");
  EXPECT_EQ(first["result"]["instructions"], "read the log");

  // The status filter ignores case, so "MANUAL" matches both receipts. count is taken before the
  // offset removes one.
  Value page = ok("list_runs", R"({"kind":"action_receipt","offset":1,"status":"MANUAL"})");
  EXPECT_EQ(page["count"], 2);
  EXPECT_EQ(page["receipts"].size(), 1u);
  EXPECT_EQ(ok("list_runs", R"({"kind":"action_receipt","status":"failed"})")["count"], 0);
  // Any other kind lists the runs as before.
  EXPECT_EQ(ok("list_runs", R"({"kind":"Action_Receipt"})")["count"], 1);
}

}  // namespace
}  // namespace sorrel::action_testing
