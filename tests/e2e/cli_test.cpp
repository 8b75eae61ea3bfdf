// The command line and the MCP server, driven through the real binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "format/json_text.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"

namespace sorrel::testing {
namespace {

// Checks what the binary shows its caller: exit status, standard output and standard error for bad
// command lines, failed starts and MCP exchanges. runSorrel serves the cases whose whole input is
// known beforehand, while Server keeps a process open so that a later request can show it still
// answers after an error. Status 2 stands for an unusable command word, status 1 for a failure
// after the word was accepted. Tests that need a state root use a TempDir, passed by flag or by
// SORREL_ROOT.
constexpr char kUsageLine[] = "usage: sorrel <init|mcp|serve|smoke> [flags]\n";

TEST(CommandLine, UnknownOrMissingCommandWordExitsWithTwo) {
  // The empty list is the missing word; "-h" is no command either, and "MCP" shows that case
  // matters.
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
  EXPECT_EQ(help.err.rfind("Usage of mcp:\n", 0), 0u) << help.err;
  EXPECT_NE(help.err.find("(default \"" + dir.path() + "\")"), std::string::npos);
  // The last "sorrel: " starts the closing line, and comparing from there to the end proves that
  // nothing follows it. The usage text comes before it.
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
  // A directory in the place of the database file makes opening fail whatever rights the test runs
  // with.
  std::filesystem::create_directories(dir / "workspaces/local-agent/sorrel.db");
  Finished f = runSorrel({"mcp", "-root", dir.path()}, "{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err.rfind("sorrel: ", 0), 0u) << f.err;
  EXPECT_EQ(f.out, "");
}

TEST(MCPServer, AnswersOverPipesAndIgnoresWordsAfterTheFlags) {
  TempDir dir;
  Server server({"mcp", "-root", dir.path(), "stray", "words"});
  // Replies are compared as text, so the order of the keys counts too.
  EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
  auto list = parseJSON(server.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  ASSERT_TRUE(list.ok());
  // This count and the 57 with the compatibility tools must change whenever a tool is added or
  // removed; the difference, 11, is what the switch adds.
  EXPECT_EQ((*list)["result"]["tools"].size(), 46u);
  EXPECT_EQ(server.request("{broken").rfind(R"({"error":{"code":-32700,)", 0), 0u);
  EXPECT_EQ(
      server.call("no_such_tool"),
      R"({"error":{"code":-32000,"message":"unknown tool: no_such_tool"},"id":1,"jsonrpc":"2.0"})");
  // The parse error and the unknown tool before this must not have ended the session.
  EXPECT_EQ(server.request(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"),
            R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(server.finish(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "workspaces/local-agent/sorrel.db"));
}

TEST(MCPServer, CompatToolsComeFromTheFlagOrEnvironment) {
  TempDir dir;
  std::string listing = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                        "\n";
  for (auto [args, env] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"mcp", "-root", dir.path(), "-compat-tools"}, {}},
           {{"mcp", "-root", dir.path()}, {{"SORREL_ENABLE_COMPAT_TOOLS", "on"}}}}) {
    Finished f = runSorrel(args, listing, env);
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ((*parseJSON(f.out))["result"]["tools"].size(), 57u);
  }
}

TEST(MCPServer, AnOverlongLineEndsTheCommand) {
  TempDir dir;
  // The ping comes first to show that requests before the long line, 1 << 20 or 1,048,576
  // characters, are still answered.
  std::string input = "{\"id\":1,\"method\":\"ping\"}\n" + std::string(1 << 20, 'x') + "\n";
  Finished f = runSorrel({"mcp", "-root", dir.path()}, input);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(f.err, "sorrel: read input: line too long\n");
}

}  // namespace
}  // namespace sorrel::testing
