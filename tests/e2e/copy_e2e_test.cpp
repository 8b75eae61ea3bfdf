// `sorrel copy` between a SQLite file and a PostgreSQL database, both ways:
// every object and version snapshot arrives, the copy serves what the
// source serves, a target that already holds the workspace is refused, and
// no message shows a password.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/connection_url.h"
#include "store/postgres.h"
#include "store/postgres_test_database.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/sharing_clients.h"

namespace sorrel::testing {
namespace {

class Copy : public PostgresTest {
 protected:
  // The URL as messages must show it: without its password.
  std::string shown() const { return removePassword(url()); }
};

// Fills a workspace through the tools with one of each kind of change.
void fill(Client& client) {
  for (const char* args : {
           R"({"id":"r1","title":"First","body":"one","tags":["a"]})",
           R"({"id":"r2","title":"Second","body":"two"})",
       }) {
    ASSERT_TRUE(client.call("submit_record", args).ok());
  }
  for (const auto& [tool, args] : std::vector<std::pair<const char*, const char*>>{
           {"correct_record", R"({"id":"r1","reason":"typo","patch":{"title":"First!"}})"},
           {"supersede_record", R"({"id":"r2","successor":{"title":"Second v2","body":"2"}})"},
           {"store_artifact", R"({"id":"a1","title":"Log","content":"line one"})"},
           {"draft_capability", R"({"id":"c1","title":"Deploy","purpose":"ship"})"},
           {"refine_capability", R"({"id":"c1","patch":{"purpose":"ship it"}})"},
           {"create_action",
            R"({"id":"x1","name":"Look","type":"manual","instructions":"look at it"})"},
       }) {
    auto result = client.call(tool, args);
    ASSERT_TRUE(result.ok()) << tool << ": " << result.message();
  }
}

Result<std::map<std::string, std::string>> viewOf(const std::string& root,
                                                  const std::vector<std::string>& flags) {
  MCPClient client(root, flags);
  return view(client);
}

TEST_F(Copy, AFileToADatabaseAndBackServesTheSame) {
  TempDir first, second, third;
  {
    MCPClient source(first.path(), {"-workspace", "team"});
    fill(source);
  }
  auto want = viewOf(first.path(), {"-workspace", "team"});
  ASSERT_TRUE(want.ok()) << want.message();
  ASSERT_EQ(want->size(), 5u) << "records, capabilities and actions";
  const std::string file = first / "workspaces/team/sorrel.db";

  // The file to the database.
  Finished copied = runSorrel({"copy", "-from", file, "-to", url(), "-workspace", "team"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.err, "");
  EXPECT_EQ(copied.out, "copied workspace team from " + file + " to " + shown() +
                            ": records 3, artifacts 1, capabilities 1, actions 1, version "
                            "snapshots 1\n");
  auto inDatabase = viewOf(second.path(), {"-workspace", "team", "-database", url()});
  ASSERT_TRUE(inDatabase.ok()) << inDatabase.message();
  EXPECT_EQ(viewDifference(*inDatabase, *want), "");

  // Again: the database holds the workspace now, and keeps it as it is.
  Finished again = runSorrel({"copy", "-from", file, "-to", url(), "-workspace", "team"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "sorrel: copy: the target already holds workspace team: " + shown() + "\n");
  EXPECT_EQ(again.out, "");

  // And back, to a file of another root, through the environment's workspace.
  const std::string back = third / "workspaces/team/sorrel.db";
  std::filesystem::create_directories(third / "workspaces/team");
  Finished returned =
      runSorrel({"copy", "-from", url(), "-to", back}, "", {{"SORREL_WORKSPACE", "team"}});
  ASSERT_EQ(returned.status, 0) << returned.err;
  EXPECT_EQ(returned.out, "copied workspace team from " + shown() + " to " + back +
                              ": records 3, artifacts 1, capabilities 1, actions 1, version "
                              "snapshots 1\n");
  auto inFile = viewOf(third.path(), {"-workspace", "team"});
  ASSERT_TRUE(inFile.ok()) << inFile.message();
  EXPECT_EQ(viewDifference(*inFile, *want), "");

  // Another workspace of the same database is a target of its own.
  Finished other = runSorrel({"copy", "-from", file, "-to", url(), "-workspace", "other"});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out,
            "copied workspace other from " + file + " to " + shown() + ": version snapshots 0\n");
}

TEST_F(Copy, RefusalsNameNoPassword) {
  TempDir dir;
  auto wrong = withSettings(url(), {{"password", "Wr0ngpass"}});
  ASSERT_TRUE(wrong.ok());
  struct Case {
    std::vector<std::string> args;
    std::string err;  // its beginning
  } cases[] = {
      {{"copy", "-from", dir / "missing.db", "-to", url()},
       "sorrel: copy: no such file: " + dir / "missing.db" + "\n"},
      {{"copy", "-to", url()}, "sorrel: copy: -from is required\n"},
      {{"copy", "-from", dir / "missing.db"}, "sorrel: copy: -to is required\n"},
      {{"copy", "-from", *wrong, "-to", dir / "new.db"}, "sorrel: copy: source "},
      {{"copy", "-from", url(), "-to", *wrong}, "sorrel: copy: target "},
  };
  for (const Case& c : cases) {
    Finished f = runSorrel(c.args);
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_EQ(f.err.rfind(c.err, 0), 0u) << f.err;
    EXPECT_EQ(f.err.find("Wr0ngpass"), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find(url()), std::string::npos) << "names the URL with its password";
    EXPECT_EQ(f.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "new.db")) << "a refused source makes no file";
}

}  // namespace
}  // namespace sorrel::testing
