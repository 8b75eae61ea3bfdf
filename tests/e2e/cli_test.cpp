// The command line and the MCP server, driven through the real binary.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "format/json_text.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"

namespace sorrel::testing {
namespace {

// Runs the command as a process and checks its exit status, output and error text. runSorrel hands
// over the arguments, the whole input and extra environment at once and returns when the process
// has ended; Server keeps one process running, so that each request can be checked before the next
// is sent, until finish gives the exit status. Tests that need a workspace keep it in a TempDir of
// their own, named by -root or SORREL_ROOT. The large-workspace tests also edit the SQLite file
// directly, between one run and the next.
constexpr char kUsageLine[] = "usage: sorrel <init|mcp|serve|smoke> [flags]\n";

TEST(CommandLine, UnknownOrMissingCommandWordExitsWithTwo) {
  // The empty list is the missing word. "MCP" must fail too, since command words are matched with
  // their case, and "-h" gets no help when it stands in the command's place.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"MCP"}}) {
    Finished f = runSorrel(args);
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.err, kUsageLine);
    EXPECT_EQ(f.out, "");
  }
}

TEST(CommandLine, FlagProblemsAreReportedTwice) {
  TempDir dir;
  Finished help = runSorrel({"mcp", "-h"}, "", {{"SORREL_ROOT", dir.path()}});
  EXPECT_EQ(help.status, 1);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(help.err.rfind("Usage of mcp:\n", 0), 0u) << help.err;
  // The default shown for the root is the one from SORREL_ROOT, so the environment has to be read
  // before the usage text is printed.
  EXPECT_NE(help.err.find("(default \"" + dir.path() + "\")"), std::string::npos);
  // The second report: rfind without a position finds the last "sorrel: ", and comparing from
  // there to the end proves that nothing follows that line.
  EXPECT_EQ(help.err.substr(help.err.rfind("sorrel: ")), "sorrel: flag: help requested\n");

  Finished missing = runSorrel({"serve", "-addr"}, "", {{"SORREL_ROOT", dir.path()}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("flag needs an argument: -addr\nUsage of serve:\n", 0), 0u);
  EXPECT_EQ(missing.err.substr(missing.err.rfind("sorrel: ")),
            "sorrel: flag needs an argument: -addr\n");
  EXPECT_EQ(missing.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "workspaces")) << "no App is built on a flag error";
}

TEST(CommandLine, StartUpFailsWhenTheDatabaseCannotBeOpened) {
  TempDir dir;
  // A directory stands where the default workspace's database file belongs. Creating the workspace
  // directory still succeeds, so the failure comes from opening the database, and the ping sent
  // along gets no reply.
  std::filesystem::create_directories(dir / "workspaces/local-agent/sorrel.db");
  Finished f = runSorrel({"mcp", "-root", dir.path()}, "{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err.rfind("sorrel: ", 0), 0u) << f.err;
  EXPECT_EQ(f.out, "");
}

TEST(MCPServer, AnswersOverPipesAndIgnoresWordsAfterTheFlags) {
  TempDir dir;
  Server server({"mcp", "-root", dir.path(), "stray", "words"});
  // Replies are compared as text, so the order of keys counts: "id" comes before "jsonrpc"
  // although the request has them the other way round.
  EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
  auto list = parseJSON(server.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)["result"]["tools"].size(), 46u);
  // Only the beginning is fixed, leaving the error's wording free. The requests after it go to the
  // same process and show that a malformed line does not end the session.
  EXPECT_EQ(server.request("{broken").rfind(R"({"error":{"code":-32700,)", 0), 0u);
  EXPECT_EQ(
      server.call("no_such_tool"),
      R"({"error":{"code":-32000,"message":"unknown tool: no_such_tool"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"),
            R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(server.finish(), 0);
  // No tool has stored anything here; starting the server is enough to create the database file.
  EXPECT_TRUE(std::filesystem::exists(dir / "workspaces/local-agent/sorrel.db"));
}

TEST(MCPServer, CompatToolsComeFromTheFlagOrEnvironment) {
  TempDir dir;
  // The line end is a literal of its own because a raw string would keep \n as a backslash and a
  // letter, and the request would never be ended.
  std::string listing = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                        "\n";
  for (auto [args, env] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"mcp", "-root", dir.path(), "-compat-tools"}, {}},
           {{"mcp", "-root", dir.path()}, {{"SORREL_ENABLE_COMPAT_TOOLS", "on"}}}}) {
    Finished f = runSorrel(args, listing, env);
    ASSERT_EQ(f.status, 0) << f.err;
    // Eleven more than the 46 tools listed without the switch. Either way of turning it on must
    // give the same number.
    EXPECT_EQ((*parseJSON(f.out))["result"]["tools"].size(), 57u);
  }
}

TEST(MCPServer, AnOverlongLineEndsTheCommand) {
  TempDir dir;
  // The second line is 1 << 20 = 1048576 characters long before its line end. The ping ahead of it
  // must still be answered, though the command then ends with status 1.
  std::string input = "{\"id\":1,\"method\":\"ping\"}\n" + std::string(1 << 20, 'x') + "\n";
  Finished f = runSorrel({"mcp", "-root", dir.path()}, input);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(f.err, "sorrel: read input: line too long\n");
}

// Gives the rows of a table numbers so large that the next start takes the
// workspace for a large one and loads it beside its first requests.
void numberRowsAsInALargeTable(const std::string& db, const std::string& table) {
  sqlite3* handle = nullptr;
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // Row 1 becomes 1000001, while the number of rows and their contents stay the same. The step is
  // far larger than the few rows present, so no new number meets one still in use during the
  // update.
  std::string sql = "UPDATE " + table + " SET rowid = rowid + 1000000";
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle);
  sqlite3_close(handle);
}

TEST(MCPServer, ALargeWorkspaceAnswersAsASmallOneWhileItLoads) {
  TempDir dir;
  const std::string db = dir / "workspaces/local-agent/sorrel.db";
  const std::vector<std::string> args = {"mcp", "-root", dir.path()};
  Finished made = runSorrel(
      args, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"submit_record",)"
            R"("arguments":{"id":"rec-a","kind":"decision","title":"Keep the cache warm",)"
            R"("body":"Loaded before the first search."}}})"
            "\n");
  ASSERT_EQ(made.status, 0) << made.err;
  // Requests that need no objects come first, then calls that read them, and
  // a ping between: every reply comes in order.
  const std::string session =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_record",)"
      R"("arguments":{"id":"rec-a"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"retrieve_records",)"
      R"("arguments":{"query":"cache warm"}}})"
      "\n";
  Finished small = runSorrel(args, session);
  ASSERT_EQ(small.status, 0) << small.err;
  // Makes sure that the reference reply really holds the record; otherwise two runs failing alike
  // would compare as equal.
  EXPECT_NE(small.out.find("Keep the cache warm"), std::string::npos) << small.out;

  numberRowsAsInALargeTable(db, "records");
  Finished large = runSorrel(args, session);
  EXPECT_EQ(large.status, 0) << large.err;
  // One comparison of the whole output covers both the content of the replies and their order.
  EXPECT_EQ(large.out, small.out);
  // Without input, the command still ends only after the load.
  EXPECT_EQ(runSorrel(args).status, 0);
}

TEST(MCPServer, ALargeWorkspaceThatCannotBeLoadedEndsTheCommandWithTheLoadsError) {
  TempDir dir;
  const std::string db = dir / "workspaces/local-agent/sorrel.db";
  const std::vector<std::string> args = {"mcp", "-root", dir.path()};
  // A run without input creates the database and its tables, which the INSERT below needs.
  ASSERT_EQ(runSorrel(args).status, 0);
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // The row number makes the workspace count as large, and the data column makes the row
  // unreadable. It has to carry the default workspace's name to be among the rows this start
  // loads. An unreadable row ends the load only while the collections have never been read, as
  // here.
  ASSERT_EQ(sqlite3_exec(handle,
                         "INSERT INTO records (rowid, id, workspace, kind, status, title, body, "
                         "scope, risk, created_at, updated_at, data) VALUES (2000000, 'r1', "
                         "'local-agent', 'evidence', 'active', 't', 'b', 's', 'low', "
                         "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'not json')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(handle);
  sqlite3_close(handle);
  const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                                 "\n";
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_record",)"
      R"("arguments":{"id":"r1"}}})"
      "\n";
  // Whatever comes first, the end of input, a request or a tool call: the
  // first reply may have been sent meanwhile, no tool is answered, and the
  // command ends as a failed start does.
  for (const std::string& input : {std::string(), initialize, initialize + call}) {
    SCOPED_TRACE(input);
    Finished f = runSorrel(args, input);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err.rfind("sorrel: load records: parse error", 0), 0u) << f.err;
    // Only the third input sends a request with id 2, the tool call that must stay unanswered.
    EXPECT_EQ(f.out.find("\"id\":2"), std::string::npos) << f.out;
    // Whether the initialize reply gets out before the load fails is a matter of timing, so empty
    // output passes as well.
    if (!f.out.empty()) {
      EXPECT_EQ(f.out.rfind(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities")", 0), 0u) << f.out;
    }
  }
}

}  // namespace
}  // namespace sorrel::testing
