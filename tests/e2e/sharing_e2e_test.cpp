// Several processes on one workspace: two `sorrel mcp`, or `sorrel serve`
// beside `sorrel mcp`, write in turn and at the same time; every write is
// stored once and each process reads what the others wrote.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>

#include "format/json_text.h"
#include "testing/temp_dir.h"
#include "tests/e2e/engines.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/http_client.h"

namespace sorrel::testing {
namespace {

class Sharing : public EngineTest {};

const char kPing[] = R"({"jsonrpc":"2.0","id":0,"method":"ping"})";
const char kPong[] = R"({"id":0,"jsonrpc":"2.0","result":{}})";

std::string recordArgs(const std::string& id, const std::string& kind) {
  return R"({"id":")" + id + R"(","kind":")" + kind + R"(","title":"shared write )" + id +
         R"(","body":"written by )" + kind + R"("})";
}

std::string callLine(int requestID, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(requestID) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args + "}}";
}

// The tool result inside a JSON-RPC reply, or an error text.
Result<Value> toolResult(const std::string& reply) {
  auto parsed = parseJSON(reply);
  if (!parsed.ok()) return fail("not JSON: " + reply);
  if (!parsed->is_object() || !parsed->contains("result")) return fail("error reply: " + reply);
  return parseJSON((*parsed)["result"]["content"][0]["text"].get<std::string>());
}

// The number of records of `kind` the process sees, through retrieve_records.
int64_t countKind(Server& server, const std::string& kind) {
  auto result =
      toolResult(server.call("retrieve_records", R"({"kind":")" + kind + R"(","limit":200})"));
  if (!result.ok()) return -1;
  return static_cast<int64_t>((*result)["count"].get<double>());
}

bool found(Server& server, const std::string& id) {
  return toolResult(server.call("get_record", R"({"id":")" + id + R"("})")).ok();
}

std::string id(const std::string& prefix, int i) { return prefix + "_" + std::to_string(i); }

// Sends a whole script at once and reads its replies while the other process
// runs its own: the two contend for the write lock. Gives the failures.
std::vector<std::string> runScript(Server& server, const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  server.send(all);
  std::vector<std::string> failures;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string reply = server.readLine();
    if (!toolResult(reply).ok()) failures.push_back(lines[i] + " -> " + reply);
  }
  return failures;
}

// A script of `count` writes from `first` on, each fifth followed by a read
// of one of the other process's records from the turn-by-turn phase (stored
// before the script starts) and each tenth by a listing of them.
std::vector<std::string> writeScript(const std::string& own, const std::string& other, int first,
                                     int count) {
  std::vector<std::string> lines;
  int request = 1000;
  for (int i = first; i < first + count; ++i) {
    lines.push_back(callLine(request++, "submit_record", recordArgs(id(own, i), own)));
    if (i % 5 == 0) {
      lines.push_back(
          callLine(request++, "get_record", R"({"id":")" + id(other, i % first) + R"("})"));
    }
    if (i % 10 == 0) {
      lines.push_back(
          callLine(request++, "retrieve_records", R"({"kind":")" + other + R"(","limit":200})"));
    }
  }
  return lines;
}

TEST_P(Sharing, TwoMCPServersEachWriting200RecordsLoseNothing) {
  TempDir dir;
  // The second starts once the first has made the workspace (see below).
  Server a({"mcp", "-root", dir.path()});
  ASSERT_EQ(a.request(kPing), kPong);
  Server b({"mcp", "-root", dir.path()});
  ASSERT_EQ(b.request(kPing), kPong);

  // Turn by turn: each write is read at once by the other process.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(toolResult(a.call("submit_record", recordArgs(id("a", i), "a"))).ok());
    ASSERT_TRUE(found(b, id("a", i))) << id("a", i);
    ASSERT_TRUE(toolResult(b.call("submit_record", recordArgs(id("b", i), "b"))).ok());
    ASSERT_TRUE(found(a, id("b", i))) << id("b", i);
    if (i % 25 == 24) {
      EXPECT_EQ(countKind(a, "b"), i + 1);
      EXPECT_EQ(countKind(b, "a"), i + 1);
    }
  }

  // At the same time: both send 100 more writes with reads in between.
  auto aRun =
      std::async(std::launch::async, runScript, std::ref(a), writeScript("a", "b", 100, 100));
  auto bRun =
      std::async(std::launch::async, runScript, std::ref(b), writeScript("b", "a", 100, 100));
  for (auto* run : {&aRun, &bRun}) {
    std::vector<std::string> failures = run->get();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  }

  // Every write is stored once, and each process sees all of the other's.
  std::vector<std::string> ids = storedIDs(dir.path(), "records");
  std::set<std::string> stored(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_EQ(stored.size(), 400u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(stored.count(id("a", i)) + stored.count(id("b", i)), 2u) << i;
  }
  EXPECT_EQ(countKind(a, "b"), 200);
  EXPECT_EQ(countKind(b, "a"), 200);
  EXPECT_EQ(countKind(a, "a"), 200);
  EXPECT_EQ(countKind(b, "b"), 200);
  for (int i : {0, 99, 100, 150, 199}) {
    EXPECT_TRUE(found(a, id("b", i))) << i;
    EXPECT_TRUE(found(b, id("a", i))) << i;
  }
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
  EXPECT_EQ(integrity(dir.path()), "ok");

  Server later({"mcp", "-root", dir.path()});
  EXPECT_EQ(countKind(later, "a"), 200);
  EXPECT_EQ(countKind(later, "b"), 200);
}

// Agent hosts may start several servers at once on a workspace that does
// not exist yet; each should wait for the others' locks while it sets up the
// file. Passes in the plain build since the busy timeout is set at open, but
// still fails in the sanitizer build, where start-up is slower: some schema
// step does not wait for the lock. Enable once that step is found.
TEST_P(Sharing, ServersStartingTogetherOnANewWorkspaceAllServe) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    startOver();
    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < 4; ++i) {
      servers.push_back(
          std::make_unique<Server>(std::vector<std::string>{"mcp", "-root", dir.path()}));
    }
    for (auto& server : servers) {
      EXPECT_EQ(server->request(kPing), kPong) << "round " << round;
      EXPECT_EQ(server->finish(), 0);
    }
  }
}

// The tool result of an HTTP call, or an error text.
Result<Value> httpResult(int port, const std::string& tool, const std::string& args) {
  HttpResponse r = httpExchange(
      port,
      requestText("POST", "/call", port, R"({"name":")" + tool + R"(","arguments":)" + args + "}"));
  if (r.status != 200) return fail(std::to_string(r.status) + " " + r.body);
  return parseJSON(r.body);
}

TEST_P(Sharing, ServeAndMCPOnOneWorkspaceSeeEachOthersWrites) {
  TempDir dir;
  int port = freePort();
  Server gateway({"serve", "-root", dir.path(), "-addr", "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(gateway.readLine(),
            "sorrel local http listening on http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(waitForPort(port));
  Server mcp({"mcp", "-root", dir.path()});

  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(httpResult(port, "submit_record", recordArgs(id("h", i), "h")).ok());
    ASSERT_TRUE(found(mcp, id("h", i))) << id("h", i);
    ASSERT_TRUE(toolResult(mcp.call("submit_record", recordArgs(id("m", i), "m"))).ok());
    auto seen = httpResult(port, "get_record", R"({"id":")" + id("m", i) + R"("})");
    ASSERT_TRUE(seen.ok()) << seen.message();
  }

  // At the same time: the gateway takes writes from a client while the MCP
  // server runs its own script.
  auto httpRun = std::async(std::launch::async, [port] {
    std::vector<std::string> failures;
    for (int i = 50; i < 100; ++i) {
      auto r = httpResult(port, "submit_record", recordArgs(id("h", i), "h"));
      if (!r.ok()) failures.push_back(r.message());
    }
    return failures;
  });
  std::vector<std::string> mcpFailures = runScript(mcp, writeScript("m", "h", 50, 50));
  std::vector<std::string> httpFailures = httpRun.get();
  EXPECT_TRUE(mcpFailures.empty()) << mcpFailures.front();
  EXPECT_TRUE(httpFailures.empty()) << httpFailures.front();

  std::vector<std::string> ids = storedIDs(dir.path(), "records");
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 200u);
  EXPECT_EQ(countKind(mcp, "h"), 100);
  auto listed = httpResult(port, "retrieve_records", R"({"kind":"m","limit":200})");
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ((*listed)["count"], 100.0);
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_EQ(integrity(dir.path()), "ok");
}

SORREL_ON_EVERY_ENGINE(Sharing);

}  // namespace
}  // namespace sorrel::testing
