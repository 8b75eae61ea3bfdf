// `sorrel init`: the seed record and the two configuration files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "format/json_text.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"

namespace sorrel::testing {
namespace {

// These tests run `sorrel init` on temporary roots and compare its exit status, both output
// streams, the two written files and the rows of the records table. The database is opened only
// after the command has ended. Files are compared mostly as whole texts, so a change to a
// generated line has to be matched in the expected text here. Several tests prepare the root
// first, with an older state file, a changed file mode or a directory in the way, to fix what a
// run keeps and where it stops.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stored objects of the records table.
std::vector<Value> storedRecords(const std::string& dbPath) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::vector<Value> out;
  // A query that cannot be prepared gives an empty list, so callers check the size before they
  // index. No order is requested; the tests expect a single row.
  if (sqlite3_prepare_v2(db, "SELECT data FROM records", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.push_back(*parseJSON(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// The goose file names the binary by its absolute path with symbolic links resolved. canonical
// throws if the binary does not exist.
std::string executable() { return std::filesystem::canonical(SORREL_BINARY).string(); }

// The whole goose file, line by line. The executable is named twice: under
// `cmd:`, where goose reads it, and under `command:` for older readers; the
// server it starts describes its tools for the model (--typed-tools).
std::string gooseText(const std::string& command, const std::string& root,
                      const std::string& workspace) {
  // The arguments go between the quotes unchanged, so a caller whose text needs YAML escapes must
  // pass it already escaped.
  const std::string lines[] = {
      "extensions:",
      "  sorrel-local:",
      "    enabled: true",
      "    type: stdio",
      "    name: sorrel-local",
      "    cmd: \"" + command + "\"",
      "    command: \"" + command + "\"",
      "    args:",
      "      - mcp",
      "      - --root",
      "      - \"" + root + "\"",
      "      - --workspace",
      "      - \"" + workspace + "\"",
      "      - --typed-tools",
      "    timeout: 300",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

mode_t permissions(const std::string& path) {
  // Zeroed first, so a path that stat cannot read yields mode 0 and fails the comparison.
  struct stat st {};
  stat(path.c_str(), &st);
  // The mask drops the file type bits, leaving a value comparable with 0644.
  return st.st_mode & 0777;
}

TEST(Init, SeedsAFreshRootAndWritesBothFiles) {
  TempDir dir;
  Finished f = runSorrel({"init", "-root", dir.path()});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "");
  std::string db = dir / "workspaces/local-agent/sorrel.db";
  EXPECT_EQ(f.out,
            "initialized " + db + "\ngoose config: " + dir / "goose-sorrel-extension.yaml" + "\n");

  std::vector<Value> records = storedRecords(db);
  ASSERT_EQ(records.size(), 1u);
  const Value& seed = records[0];
  EXPECT_EQ(seed["kind"], "handoff");
  EXPECT_EQ(seed["status"], "active");
  EXPECT_EQ(seed["title"], "Local Sorrel initialized");
  EXPECT_EQ(seed["body"],
            "This workspace is a local-only Sorrel MCP state store. Use sorrel.agent_bootstrap "
            "before substantial work and capture durable learnings as records.");
  EXPECT_EQ(seed["scope"], "workspace:local-agent");
  EXPECT_EQ(seed["workspace"], "local-agent");
  EXPECT_EQ(toJSON(seed["tags"]), R"(["bootstrap","local"])");
  // The rest of the id differs between runs, so only its beginning is checked.
  EXPECT_EQ(seed["id"].get<std::string>().rfind("record_", 0), 0u);

  EXPECT_EQ(readFile(dir / "sorrel-local.env"),
            "SORREL_ROOT=" + dir.path() +
                "\nSORREL_WORKSPACE=local-agent\nSORREL_ENABLE_ACTIONS=false\n"
                "SORREL_ENABLE_COMPAT_TOOLS=false\n");
  EXPECT_EQ(readFile(dir / "goose-sorrel-extension.yaml"),
            gooseText(executable(), dir.path(), "local-agent"));
  // The mask can be read only by setting it, so the second call puts the old value back at once. A
  // mask of 022 leaves 0644 as it is, while 027 makes the expected mode 0640.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(permissions(dir / "sorrel-local.env"), 0644 & ~mask);
  EXPECT_EQ(permissions(dir / "goose-sorrel-extension.yaml"), 0644 & ~mask);
}

TEST(Init, RunsAgainWithoutASecondSeedAndRewritesTheFiles) {
  TempDir dir;
  ASSERT_EQ(runSorrel({"init", "-root", dir.path()}).status, 0);
  // A mode unlike the usual one for a new file, so that the check below can tell rewriting in
  // place from replacing the file.
  chmod((dir / "sorrel-local.env").c_str(), 0600);

  // The first run spelled the option -root and this one --root; both must reach the same
  // workspace, or the record count below would not show a skipped seed.
  Finished again = runSorrel({"init", "--root", dir.path(), "--enable-actions", "--compat-tools"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(storedRecords(dir / "workspaces/local-agent/sorrel.db").size(), 1u);
  EXPECT_EQ(readFile(dir / "sorrel-local.env"),
            "SORREL_ROOT=" + dir.path() +
                "\nSORREL_WORKSPACE=local-agent\nSORREL_ENABLE_ACTIONS=true\n"
                "SORREL_ENABLE_COMPAT_TOOLS=true\n");
  EXPECT_EQ(permissions(dir / "sorrel-local.env"), 0600u) << "an existing file keeps its mode";
  // The switches stay out of the goose entry.
  EXPECT_EQ(readFile(dir / "goose-sorrel-extension.yaml"),
            gooseText(executable(), dir.path(), "local-agent"));

  // No switch is given, and the first test shows that such a run writes false. The true must
  // therefore come from the environment, where the variable has a different name from the one
  // written to the file and "yes" counts as true.
  Finished fromEnvironment =
      runSorrel({"init", "-root", dir.path()}, "", {{"SORREL_ENABLE_LOCAL_ACTIONS", "yes"}});
  ASSERT_EQ(fromEnvironment.status, 0);
  EXPECT_NE(readFile(dir / "sorrel-local.env").find("SORREL_ENABLE_ACTIONS=true\n"),
            std::string::npos);
}

TEST(Init, QuotesTheWorkspaceNameInTheGooseFileOnly) {
  TempDir dir;
  std::string name = "team \"blue\" \\ notes";
  Finished f = runSorrel({"init", "-root", dir.path(), "-workspace", name});
  ASSERT_EQ(f.status, 0) << f.err;
  std::string db = dir / "workspaces/team--blue----notes/sorrel.db";
  EXPECT_EQ(f.out.substr(0, f.out.find('\n')), "initialized " + db);
  EXPECT_NE(readFile(dir / "sorrel-local.env").find("\nSORREL_WORKSPACE=" + name + "\n"),
            std::string::npos);
  // The raw literal holds the backslashes as they stand in the file: each quote and each backslash
  // of the name gains one in front.
  EXPECT_EQ(readFile(dir / "goose-sorrel-extension.yaml"),
            gooseText(executable(), dir.path(), R"(team \"blue\" \\ notes)"));
  std::vector<Value> records = storedRecords(db);
  ASSERT_EQ(records.size(), 1u);
  // The record keeps the name as given, not the dashed form used for the directory.
  EXPECT_EQ(records[0]["scope"], "workspace:" + name);
}

TEST(Init, ARelativeRootStaysRelative) {
  TempDir dir;
  // The working directory belongs to the whole test process and is inherited by the child, so it
  // is saved here.
  std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Finished f = runSorrel({"init", "-root", "./state/"});
  // Restored before any assertion: a failing ASSERT returns from the test and would leave later
  // tests in the temporary directory.
  std::filesystem::current_path(previous);
  ASSERT_EQ(f.status, 0) << f.err;
  // The printed paths are normalised to state/..., while both files below keep ./state/ exactly as
  // typed.
  EXPECT_EQ(f.out,
            "initialized state/workspaces/local-agent/sorrel.db\n"
            "goose config: state/goose-sorrel-extension.yaml\n");
  // 21 characters are the whole first line: 12 for "SORREL_ROOT=", 8 for "./state/" and the
  // newline.
  EXPECT_EQ(readFile(dir / "state/sorrel-local.env").substr(0, 21), "SORREL_ROOT=./state/\n");
  EXPECT_EQ(readFile(dir / "state/goose-sorrel-extension.yaml"),
            gooseText(executable(), "./state/", "local-agent"));
}

TEST(Init, SeedsAWorkspaceThatHoldsObjectsButNoRecord) {
  TempDir dir;
  std::filesystem::create_directories(dir / "workspaces/local-agent");
  // The import brings an action but no record. The seed depends on the records alone, not on the
  // workspace being empty.
  std::ofstream(dir / "workspaces/local-agent/state.json") << R"({"actions":[{"id":"action_a"}]})";
  Finished f = runSorrel({"init", "-root", dir.path()});
  ASSERT_EQ(f.status, 0) << f.err;
  std::vector<Value> records = storedRecords(dir / "workspaces/local-agent/sorrel.db");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["title"], "Local Sorrel initialized");
}

TEST(Init, AFileThatCannotBeWrittenEndsTheCommand) {
  TempDir dir;
  // A directory under the file's name makes the open fail whatever the user's rights, which
  // permission bits would not do for root.
  std::filesystem::create_directories(dir / "sorrel-local.env");
  Finished f = runSorrel({"init", "-root", dir.path()});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "sorrel: open " + dir / "sorrel-local.env" + ": Is a directory\n");
  // The env file is written first, and its failure ends the command before the goose file is
  // begun.
  EXPECT_FALSE(std::filesystem::exists(dir / "goose-sorrel-extension.yaml"));
  // The workspace itself was saved before the files.
  EXPECT_EQ(storedRecords(dir / "workspaces/local-agent/sorrel.db").size(), 1u);
}

}  // namespace
}  // namespace sorrel::testing
