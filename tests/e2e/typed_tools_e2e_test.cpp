// -typed-tools over the real binary: both front ends follow the one switch,
// and without it every answer stays as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "format/json_text.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/http_client.h"

namespace sorrel::testing {
namespace {

// The tool list a compat-tools server gave before tools could be described,
// taken from the JSON-RPC transcript of the same time.
std::string plainToolList() {
  // Returns an empty string when the file cannot be opened or holds no reply with id 2, so callers
  // must check for that before comparing.
  std::ifstream in(std::string(SORREL_SERVER_TESTDATA) + "/plain_session_out.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto reply = parseJSON(line);
    // Lines that do not parse are skipped. The list is serialized again and given a newline
    // because it is compared with a whole HTTP body, which ends in one.
    if (reply.ok() && (*reply)["id"] == 2) return toJSON((*reply)["result"]["tools"]) + "\n";
  }
  return "";
}

// A `sorrel serve` process on its own temporary root and port. A constructor cannot use
// ASSERT_TRUE, so the outcome of the wait is kept in ready, and a test must check it before
// sending requests.
struct Serve {
  explicit Serve(std::vector<std::string> flags) : port(freePort()), process(args(flags)) {
    // The first output line is taken before the port is polled.
    process.readLine();
    ready = waitForPort(port);
  }
  std::vector<std::string> args(std::vector<std::string> flags) {
    std::vector<std::string> all = {"serve", "-root", dir.path(), "-addr",
                                    "127.0.0.1:" + std::to_string(port)};
    all.insert(all.end(), flags.begin(), flags.end());
    return all;
  }
  HttpResponse call(const std::string& body) {
    return httpExchange(port, requestText("POST", "/call", port, body));
  }

  // The order of these members matters: args() runs while process is being initialized and reads
  // dir and port, so both must be declared before it. Destruction runs the other way, so process
  // goes before its root directory.
  TempDir dir;
  int port;
  Server process;
  bool ready = false;
};

TEST(TypedTools, TheGatewayFollowsTheSwitchAndKeepsItsErrorStatus) {
  Serve plain({"-compat-tools"});
  ASSERT_TRUE(plain.ready);
  std::string expected = plainToolList();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(httpExchange(plain.port, requestText("GET", "/tools", plain.port)).body, expected);
  // The argument tags is a JSON string whose text happens to be an array, "[\"a\"]", not an array
  // itself.
  HttpResponse kept = plain.call(
      R"({"name":"submit_record","arguments":{"title":"T","body":"B","tags":"[\"a\"]"}})");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ((*parseJSON(kept.body))["tags"], R"(["a"])") << "without the switch text stays text";

  Serve typed({"-typed-tools"});
  ASSERT_TRUE(typed.ready);
  auto tools = parseJSON(httpExchange(typed.port, requestText("GET", "/tools", typed.port)).body);
  ASSERT_TRUE(tools.ok());
  // The size is asserted, not just expected, because the next line indexes the list. Adding a tool
  // or moving submit_record from index 10 means updating these numbers.
  ASSERT_EQ(tools->size(), 46u);
  const Value& submit = (*tools)[10];
  EXPECT_EQ(submit["name"], "submit_record");
  EXPECT_EQ(submit["title"], "Submit record");
  EXPECT_EQ(submit["inputSchema"]["properties"]["tags"]["type"], "array");
  EXPECT_EQ(submit["annotations"]["readOnlyHint"], false);

  // The same request as to the plain server; here the string comes back as a real array, so it is
  // compared through toJSON.
  HttpResponse decoded = typed.call(
      R"({"name":"submit_record","arguments":{"title":"T","body":"B","tags":"[\"a\"]"}})");
  EXPECT_EQ(decoded.status, 200);
  EXPECT_EQ(toJSON((*parseJSON(decoded.body))["tags"]), R"(["a"])");
  // isError is MCP's: over HTTP a failing tool is still a 400 with its message.
  HttpResponse failed = typed.call(R"({"name":"get_record","arguments":{"id":"missing"}})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "{\"error\":\"record not found: missing\"}\n");
}

TEST(TypedTools, TheEnvironmentTurnsThemOnForMCP) {
  TempDir dir;
  const std::string failing =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_record",)"
      R"("arguments":{"id":"missing"}}})";
  // The spaces around yes are deliberate: the value must count as on despite them.
  Server typed({"mcp", "-root", dir.path()}, {{"SORREL_TYPED_TOOLS", " yes "}});
  EXPECT_EQ(typed.request(failing),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"record not found: missing",)"
            R"("type":"text"}],"isError":true}})");
  EXPECT_EQ(typed.finish(), 0);

  // An explicit -typed-tools=false wins over the environment's 1, so the failure is a JSON-RPC
  // error again instead of a result with isError.
  Server off({"mcp", "-root", dir.path(), "-typed-tools=false"}, {{"SORREL_TYPED_TOOLS", "1"}});
  EXPECT_EQ(off.request(failing),
            R"({"error":{"code":-32000,"message":"record not found: missing"},"id":1,)"
            R"("jsonrpc":"2.0"})");
  EXPECT_EQ(off.finish(), 0);
}

}  // namespace
}  // namespace sorrel::testing
