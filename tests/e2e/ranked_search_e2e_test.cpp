// Ranked search over the real binary: the search tools with match "any" find
// what a task sentence is about, refuse a match they do not know, and answer
// exactly as before without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/json_text.h"
#include "format/value.h"
#include "testing/temp_dir.h"
#include "tests/e2e/engines.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/tool_replies.h"

namespace sorrel::testing {
namespace {

// The "id" of every object of a list, in order.
std::vector<std::string> ids(const Value& list) {
  std::vector<std::string> out;
  for (const Value& item : list) out.push_back(argString(item, "id"));
  return out;
}

// Gives each test one server and a fixed set of eight objects: five records, an artifact, a
// capability and an action. The expected rankings rest on the words of these objects, so adding or
// rewording one can reorder lists in several tests.
class RankedSearch : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The texts are chosen for particular tests. r-vec carries characters such as < and &&, r-cap
    // is a plain record whose kind is "capability", and r-old is submitted last although it has
    // the earliest date.
    const char* records[] = {
        R"({"id":"r-upload","kind":"issue","status":"active","tags":["flaky","ci"],)"
        R"("title":"Upload test fails now and then",)"
        R"("body":"test_upload_retry failed twice on CI: the retries give up after 2s.",)"
        R"("created_at":"2025-01-02T00:00:00Z"})",
        R"({"id":"r-ci","kind":"evidence","status":"active","tags":["ci","perf"],)"
        R"("title":"CI takes forty minutes","body":"The build cache misses on every branch.",)"
        R"("created_at":"2025-01-03T00:00:00Z"})",
        R"({"id":"r-vec","kind":"decision","status":"accepted","tags":["api"],)"
        R"("title":"Buffers are Vec<u8>","body":"Keep a && b short-circuits explicit.",)"
        R"("created_at":"2025-01-04T00:00:00Z"})",
        R"({"id":"r-cap","kind":"capability","status":"active","title":"Rerun a flaky test",)"
        R"("body":"Run the failing test ten times with a fixed seed.",)"
        R"("created_at":"2025-01-05T00:00:00Z"})",
        R"({"id":"r-old","kind":"note","status":"draft","title":"Upload limits",)"
        R"("body":"Uploads above 2 GiB are refused.","created_at":"2025-01-01T00:00:00Z"})",
    };
    for (const char* record : records) toolResult(server.call("submit_record", record));
    toolResult(server.call("store_artifact", R"({"id":"a-log","title":"CI log of the upload test",)"
                                             R"("content":"test_upload_retry timed out"})"));
    toolResult(server.call("draft_capability",
                           R"({"id":"c-bisect","title":"Bisect a flaky test",)"
                           R"("purpose":"Find the commit that made a test flaky"})"));
    toolResult(server.call("create_action", R"({"id":"x-rerun","title":"Rerun the upload tests",)"
                                            R"("body":"Runs the upload suite again"})"));
  }

  // Declared before the server, whose arguments use its path; members are destroyed in reverse, so
  // the directory outlasts the server.
  TempDir dir;
  Server server{{"mcp", "-root", dir.path()}};
};

TEST_P(RankedSearch, EveryToolRanksATaskSentence) {
  // The quotes are part of the value, so it can be joined into the argument objects as a JSON
  // string.
  const std::string task = R"("fix the failing upload tests")";
  // Every word must occur for "all": the sentence finds nothing there.
  EXPECT_EQ(toolResult(server.call("retrieve_records", "{\"q\":" + task + "}"))["count"], 0);

  // The record about the failing upload test first; then the capability
  // record about a failing test, the record about uploads and the one that
  // shares only "the".
  Value records =
      toolResult(server.call("retrieve_records", "{\"q\":" + task + ",\"match\":\"any\"}"));
  EXPECT_EQ(ids(records["records"]),
            (std::vector<std::string>{"r-upload", "r-cap", "r-old", "r-ci"}));
  // r-vec shares no word with the sentence and is left out, not ranked last.
  EXPECT_EQ(records["count"], 4);
  // Filters keep working, and "limit" cuts the ranked list.
  Value kept = toolResult(server.call(
      "retrieve_records", "{\"q\":" + task + ",\"match\":\"any\",\"status\":\"draft\"}"));
  // The only draft among the records; it stands third in the unfiltered list.
  EXPECT_EQ(ids(kept["records"]), std::vector<std::string>{"r-old"});
  Value first = toolResult(server.call(
      "retrieve_records", "{\"q\":" + task + ",\"match\":\"any\",\"limit\":1,\"offset\":0}"));
  EXPECT_EQ(ids(first["records"]), std::vector<std::string>{"r-upload"});
  // The total counts the matches before the limit cuts them to one.
  EXPECT_EQ(first["total"], 4);

  Value context =
      toolResult(server.call("get_relevant_context", "{\"task\":" + task + ",\"match\":\"any\"}"));
  EXPECT_EQ(context["query"], "fix the failing upload tests");
  // Compares whole objects, so the context must carry the same records in the same order as the
  // direct search.
  EXPECT_EQ(context["records"], records["records"]);
  EXPECT_EQ(ids(context["artifacts"]), std::vector<std::string>{"a-log"});
  // Capabilities and capability records ranked together.
  EXPECT_EQ(ids(context["capabilities"]), (std::vector<std::string>{"r-cap", "c-bisect"}));
  EXPECT_EQ(ids(context["actions"]), std::vector<std::string>{"x-rerun"});
  // Nothing here creates a trigger, and the answer must then be an empty list, not null or a
  // missing key.
  EXPECT_EQ(context["triggers"], Value::array());

  Value pack =
      toolResult(server.call("get_context_pack", "{\"task\":" + task + ",\"match\":\"any\"}"));
  EXPECT_EQ(pack["context"], context);
  // Beside the shared context, the pack's own list holds only drafted capabilities; the record
  // r-cap appears in the context's list alone.
  EXPECT_EQ(ids(pack["capabilities"]), std::vector<std::string>{"c-bisect"});
  EXPECT_EQ(ids(pack["actions"]), std::vector<std::string>{"x-rerun"});

  Value found =
      toolResult(server.call("search_artifacts", "{\"q\":" + task + ",\"match\":\"any\"}"));
  // One list across artifacts, capabilities, actions and records.
  EXPECT_EQ(ids(found["results"]),
            (std::vector<std::string>{"r-upload", "r-cap", "x-rerun", "a-log", "c-bisect", "r-old",
                                      "r-ci"}));

  Value capabilities = toolResult(server.call(
      "find_capabilities", R"({"task":"rerun flaky tests","match":"any","status":"active"})"));
  // c-bisect is still a draft, so the status filter removes it.
  EXPECT_EQ(ids(capabilities["capabilities"]), std::vector<std::string>{"r-cap"});
  // The same list is answered under a second key.
  EXPECT_EQ(capabilities["abilities"], capabilities["capabilities"]);
}

TEST_P(RankedSearch, WordsAreReadAsAPersonReadsThem) {
  // Only the first hit is fixed for each query. The two spellings of the identifier, and "retry"
  // alone, must all lead to the record whose body says test_upload_retry.
  struct Case {
    const char* query;
    const char* first;
  } cases[] = {
      {"Vec<u8>", "r-vec"},
      {"a && b", "r-vec"},
      {"test_upload_retry", "r-upload"},
      {"TestUploadRetry", "r-upload"},
      {"retry", "r-upload"},
      {"forty minute build", "r-ci"},
  };
  for (const Case& c : cases) {
    // Built as a value and then printed, so that escaping the query is left to the JSON writer.
    Value args = {{"q", c.query}, {"match", "any"}};
    Value found = toolResult(server.call("retrieve_records", toJSON(args)));
    // Fatal, because the next line indexes the first record.
    ASSERT_FALSE(found["records"].empty()) << c.query;
    EXPECT_EQ(argString(found["records"][0], "id"), c.first) << c.query;
  }
  // "all" finds Vec<u8> only as the JSON text spells it.
  EXPECT_EQ(toolResult(server.call("retrieve_records", R"({"q":"Vec<u8>"})"))["count"], 0);
}

TEST_P(RankedSearch, AnUnknownMatchIsRefusedByEveryTool) {
  for (const char* tool : {"retrieve_records", "get_relevant_context", "get_context_pack",
                           "search_artifacts", "find_capabilities"}) {
    // The name is case-sensitive, and values of other types are refused, not converted or ignored.
    for (const char* match : {R"("ANY")", R"("some")", "1", "true", "[]"}) {
      EXPECT_EQ(
          toolError(server.call(tool, std::string("{\"q\":\"upload\",\"match\":") + match + "}")),
          "match must be all or any")
          << tool << " " << match;
    }
  }
  // Asking for another kind must not bypass the check.
  EXPECT_EQ(toolError(server.call("find_capabilities",
                                  R"({"kind":"capability_version","match":"some"})")),
            "match must be all or any");
}

TEST_P(RankedSearch, WithoutMatchAnswersStayAsTheyWere) {
  // Arguments are written without their braces so that a match can be appended after a comma.
  const char* calls[][2] = {
      {"retrieve_records", R"("q":"upload")"},
      {"retrieve_records", R"("q":"upload test","limit":1,"offset":1)"},
      {"get_relevant_context", R"("task":"upload")"},
      {"get_context_pack", R"("task":"test")"},
      {"search_artifacts", R"("q":"test")"},
      {"find_capabilities", R"("task":"flaky")"},
      {"retrieve_records", R"("q":"  ")"},
  };
  for (const auto& [tool, args] : calls) {
    std::string plain = server.call(tool, std::string("{") + args + "}");
    // "all", an empty string and null must each count as no match given.
    for (const char* match : {R"("all")", R"("")", "null"}) {
      std::string same = server.call(tool, std::string("{") + args + ",\"match\":" + match + "}");
      // The replies differ only in their JSON-RPC id.
      EXPECT_EQ(same.substr(same.find(",\"jsonrpc\"")), plain.substr(plain.find(",\"jsonrpc\"")))
          << tool << " " << args << " " << match;
    }
  }
  // A blank query keeps everything in collection order, whatever the match.
  Value blank = toolResult(server.call("retrieve_records", R"({"q":" ","match":"any"})"));
  // This is the order of submission: r-old comes last despite its earliest date.
  EXPECT_EQ(ids(blank["records"]),
            (std::vector<std::string>{"r-upload", "r-ci", "r-vec", "r-cap", "r-old"}));
}

SORREL_ON_EVERY_ENGINE(RankedSearch);

}  // namespace
}  // namespace sorrel::testing
