/*
 * Checks the JSON-RPC server at two levels: single request lines go straight to handleRPC, and
 * whole transcripts run through the serveJSONRPC loop over temporary files. Each test starts with
 * a fresh App on a temporary root and flips switches such as typedTools and compatTools directly
 * on it, which takes effect from the next call. Expectations are mostly exact reply text, so key
 * order, escaping and number formatting are part of what is pinned down. Anything that depends on
 * the protocol version surviving from initialize to a later call has to go through the loop,
 * because single lines share no session.
 */
#include "server/json_rpc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "format/json_text.h"
#include "server/tool_registry.h"
#include "testing/temp_dir.h"

namespace sorrel {
namespace {

// Reads the file in binary so that line endings reach the comparison unchanged. A file that cannot
// be opened gives "", which a caller has to rule out itself.
std::string testdata(const std::string& name) {
  std::ifstream in(std::string(SORREL_SERVER_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class JSONRPCTest : public ::testing::Test {
 protected:
  // The settings are left at their defaults; the tests below count on both the aliases and the
  // typed tools being off at this point.
  void SetUp() override { app_ = std::move(*newApp(dir_.path(), "", {})); }

  // The reply line for one request line, or "" for none.
  std::string reply(const std::string& line) {
    // This overload opens a new session for every line, so an initialize sent here has no
    // influence on the next reply.
    auto r = handleRPC(*app_, line);
    return r ? toJSON(*r) : "";
  }

  // Feeds a whole session through the loop and returns what it wrote.
  std::string session(const std::string& input, Status* status = nullptr) {
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    // The loop reads the descriptor, not the FILE, so bytes still in the stdio buffer would be
    // missed without the flush, and without the rewind reading would start at the end and find no
    // input.
    std::fflush(in);
    std::rewind(in);
    Status s = serveJSONRPC(*app_, fileno(in), fileno(out));
    if (status) *status = s;
    std::string written;
    // The replies were written through the descriptor and left its offset at their end. Reading
    // them back the same way, from offset 0, keeps stdio buffering out of it.
    lseek(fileno(out), 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fileno(out), buf, sizeof buf)) > 0) written.append(buf, n);
    std::fclose(in);
    std::fclose(out);
    return written;
  }

  testing::TempDir dir_;
  std::unique_ptr<App> app_;
};

TEST_F(JSONRPCTest, AnswersTheFixedMethods) {
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // A missing id alone does not make a notification: ping is still answered, with a null id.
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","method":"ping"})"),
            R"({"id":null,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(
      reply(R"({"jsonrpc":"2.0","id":"a<","method":"initialize","params":{"x":1}})"),
      R"({"id":"a\u003c","jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
      R"("protocolVersion":"2024-11-05","serverInfo":{"name":"sorrel-local","version":"0.2.0"}}})");
  // Member names match in any case, "jsonrpc" may be absent, and the id 2.0 is echoed as 2.
  EXPECT_EQ(reply(R"({"ID":2.0,"METHOD":"ping"})"), R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

// Silence takes both a method under "notifications/" and an id that is absent or null; with id 3
// the same method is an unknown one. Text that does not parse, has a tail, is an array, number or
// string, or gives a member the wrong type yields -32700, while a bare null passes for an empty
// request and fails only on its empty method name. Method and tool names are compared exactly, so
// "PING" and "get_record " with its trailing space are unknown.
TEST_F(JSONRPCTest, ErrorsAndNotifications) {
  struct Case {
    const char* line;
    const char* want;  // "" for no reply; otherwise a prefix of the reply
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/x"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"notifications/x"})",
       R"({"error":{"code":-32000,"message":"unknown method: notifications/x"},"id":3,)"},
      {R"({"id":4,"method":"PING"})",
       R"({"error":{"code":-32000,"message":"unknown method: PING"},"id":4)"},
      {R"({"id":5,"method":"resources/list"})",
       R"({"error":{"code":-32000,"message":"unknown method: resources/list"})"},
      {"null", R"({"error":{"code":-32000,"message":"unknown method: "},"id":null,)"},
      {"not json", R"({"error":{"code":-32700,"message":")"},
      {"[1,2]", R"({"error":{"code":-32700,)"},
      {"5", R"({"error":{"code":-32700,)"},
      {R"("text")", R"({"error":{"code":-32700,)"},
      {R"({"id":1,"method":"ping"} extra)", R"({"error":{"code":-32700,)"},
      {R"({"id":1,"method":7})", R"({"error":{"code":-32700,)"},
      {R"({"id":1,"jsonrpc":2,"method":"ping"})", R"({"error":{"code":-32700,)"},
      {R"({"id":6,"method":"tools/call"})",
       R"({"error":{"code":-32000,"message":"unknown tool: "},"id":6,)"},
      {R"({"id":7,"method":"tools/call","params":null})",
       R"({"error":{"code":-32000,"message":"unknown tool: "})"},
      {R"({"id":8,"method":"tools/call","params":{"name":"get_record ","arguments":{}}})",
       R"({"error":{"code":-32000,"message":"unknown tool: get_record "})"},
      {R"({"id":9,"method":"tools/call","params":{"name":"get_record","arguments":[1]}})",
       R"({"error":{"code":-32000,"message":"cannot read arguments: not an object"},"id":9)"},
      {R"({"id":10,"method":"tools/call","params":[1]})", R"({"error":{"code":-32000,)"},
  };
  for (const Case& c : cases) {
    std::string got = reply(c.line);
    // The empty case needs its own branch, since an empty prefix would match any reply at all.
    if (std::string(c.want).empty()) {
      EXPECT_EQ(got, "") << c.line;
    } else {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.line << " -> " << got;
    }
    // A parse error reports a null id even where the line held a readable one, as in the case with
    // id 1 and method 7.
    if (got.find("-32700") != std::string::npos) {
      EXPECT_NE(got.find(R"("id":null)"), std::string::npos) << got;
    }
  }
}

TEST_F(JSONRPCTest, ListsTheToolTable) {
  Value list = toolList(*app_);
  ASSERT_EQ(list.size(), 46u);
  EXPECT_EQ(list.front()["name"], "sorrel.agent_bootstrap");
  EXPECT_EQ(list.back()["name"], "govern_workspace");
  EXPECT_EQ(
      toJSON(list[12]),
      R"({"description":"Fetch one local record by id.","inputSchema":{"additionalProperties":true,)"
      R"("properties":{},"type":"object"},"name":"get_record"})");
  // The table is chosen anew on each call, so changing the flag on a live App is enough. The 11
  // aliases follow the 46 core tools, which puts the first alias at index 46.
  app_->compatTools = true;
  Value all = toolList(*app_);
  ASSERT_EQ(all.size(), 57u);
  EXPECT_EQ(all[46]["name"], "find_or_create_capability");
  EXPECT_EQ(all.back()["name"], "complete_run");
  app_->compatTools = false;
  // With the switch off an alias cannot be called either, not merely left out of the list. The
  // null arguments do not matter, as no handler is reached.
  EXPECT_EQ(callTool(*app_, "find_actions", nullptr).message(), "unknown tool: find_actions");
}

TEST_F(JSONRPCTest, SessionRepliesInOrderAndSkipsBlankLines) {
  // Carriage returns and blank or space-only lines produce no output, and the last request is
  // answered although no newline ends it.
  std::string out = session(
      "{\"id\":1,\"method\":\"ping\"}\r\n\n   \n\r\n"
      "{\"method\":\"notifications/initialized\"}\n"
      "{\"id\":2,\"method\":\"ping\"}");
  EXPECT_EQ(out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(JSONRPCTest, LineLengthBound) {
  // The longest accepted line holds 1,048,575 bytes before its newline.
  std::string head = "{\"id\":1,\"method\":\"ping\",\"pad\":\"";
  // The 2 subtracted is the closing quote and brace: 31 bytes of head, 1,048,542 of filler and 2
  // of tail make exactly 1,048,575.
  std::string longest = head + std::string(kMaxLineBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(longest.size(), kMaxLineBytes);
  Status s;
  EXPECT_EQ(session(longest + "\n" + "{\"id\":2,\"method\":\"ping\"}\n", &s),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_TRUE(s.ok());
  // One more filler byte makes 1,048,576, the shortest length that must be refused.
  std::string tooLong = head + std::string(kMaxLineBytes - head.size() - 1, 'x') + "\"}";
  std::string out = session("{\"id\":0,\"method\":\"ping\"}\n" + tooLong + "\n", &s);
  // The reply to the earlier line stays written; the long line gets none, and the loop ends with
  // the error in its status.
  EXPECT_EQ(out, "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("line too long"), std::string::npos);
}

// The transcript was taken before tools could describe their arguments: with
// the switch off, initialize, the tool list, results and errors, and an
// argument sent as JSON text all stay as they were, byte for byte.
TEST_F(JSONRPCTest, WithoutTypedToolsEveryAnswerIsAsItWas) {
  app_->compatTools = true;
  std::string expected = testdata("plain_session_out.jsonl");
  // Without this check two missing files would pass unnoticed, as an empty input gives an empty
  // output.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(session(testdata("plain_session_in.jsonl")), expected);
}

TEST_F(JSONRPCTest, TypedToolsAnswerTheProtocolVersionAskedFor) {
  app_->typedTools = true;
  // A known version is echoed; an unknown one, a number or null params falls back to "2024-11-05"
  // and is not an error.
  struct Case {
    const char* params;
    const char* version;
  } cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"PROTOCOLVERSION":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2099-01-01"})", "2024-11-05"},
      {R"({"protocolVersion":20250618})", "2024-11-05"},
      {R"(null)", "2024-11-05"},
  };
  for (const Case& c : cases) {
    std::string line =
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") + c.params + "}";
    EXPECT_EQ(reply(line), std::string(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":)") +
                               R"({"tools":{"listChanged":false}},"protocolVersion":")" +
                               c.version +
                               R"(","serverInfo":{"name":"sorrel-local","version":"0.2.0"}}})")
        << c.params;
  }
}

TEST_F(JSONRPCTest, TypedToolsAnswerAToolsFailureAsAResult) {
  app_->typedTools = true;
  // Failures reported by a handler come back as a result with isError true, so the client sees the
  // text as tool output. The whole reply is compared here, not just a prefix.
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"id":1,"method":"tools/call","params":{"name":"get_record","arguments":{"id":"gone"}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"record not found: gone",)"
       R"("type":"text"}],"isError":true}})"},
      {R"({"id":2,"method":"tools/call","params":{"name":"submit_record","arguments":{"title":"T"}}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"invalid record: body or summary )"
       R"(is required","type":"text"}],"isError":true}})"},
      // What is no tool's failure stays a protocol error.
      {R"({"id":3,"method":"tools/call","params":{"name":"no_such_tool"}})",
       R"({"error":{"code":-32000,"message":"unknown tool: no_such_tool"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"get_record","arguments":[1]}})",
       R"({"error":{"code":-32000,"message":"cannot read arguments: not an object"},"id":4,)"
       R"("jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":"get_record"})",
       R"({"error":{"code":-32000,"message":"cannot read params: not an object"},"id":5,)"
       R"("jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"nope"})",
       R"({"error":{"code":-32000,"message":"unknown method: nope"},"id":6,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.line), c.want) << c.line;
}

TEST_F(JSONRPCTest, StructuredContentOnlyUnderTheNewestProtocol) {
  const std::string call =
      R"({"id":2,"method":"tools/call","params":{"name":"sorrel.audit_slop",)"
      R"("arguments":{"text":"simply"}}})"
      "\n";
  // The text form is the tool's result as indented JSON; the structured form below carries the
  // same value as a plain object.
  const std::string content =
      R"("content":[{"text":"{\n  \"finding_count\": 1,\n  \"findings\": [\n    {\n)"
      R"(      \"issue\": \"vague or inflated wording; replace with concrete evidence or )"
      R"(measurable behavior\",\n      \"phrase\": \"simply\"\n    }\n  ]\n}","type":"text"}])";
  const std::string structured =
      R"("structuredContent":{"finding_count":1,"findings":[{"issue":"vague or inflated )"
      R"(wording; replace with concrete evidence or measurable behavior","phrase":"simply"}]})";
  auto initialize = [](const char* version) {
    return std::string(R"({"id":1,"method":"initialize","params":{"protocolVersion":")") +
           version + "\"}}\n";
  };
  const std::string answer = R"({"id":2,"jsonrpc":"2.0","result":{)";
  app_->typedTools = true;
  std::string newest = session(initialize("2025-06-18") + call);
  // Matching through the closing braces and newline fixes the order of the members and shows that
  // nothing follows them; below, the same pattern without the structured part proves its absence.
  EXPECT_NE(newest.find(answer + content + "," + structured + "}}\n"), std::string::npos)
      << newest;
  for (const char* version : {"2025-03-26", "2024-11-05", "1.0"}) {
    std::string older = session(initialize(version) + call);
    EXPECT_NE(older.find(answer + content + "}}\n"), std::string::npos) << version << ": " << older;
  }
  // Each session settles its own version; a new one starts at the oldest.
  EXPECT_EQ(session(call).find("structuredContent"), std::string::npos);
  // With the switch off, asking for "2025-06-18" no longer changes the session's version, so the
  // structured part must disappear.
  app_->typedTools = false;
  EXPECT_EQ(session(initialize("2025-06-18") + call).find("structuredContent"), std::string::npos);
}

}  // namespace
}  // namespace sorrel
