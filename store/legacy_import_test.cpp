/*
 * Tests the import of state.json through openWorkspace, which runs it while a workspace opens. A
 * test writes the file into a temporary directory, opens a workspace there, and compares three
 * things: the collections in memory, the rows a separate SQLite connection counts in the database,
 * and sometimes the file's own bytes. The order matters, since the import happens during the open:
 * a file written afterwards is seen only by the next open.
 */
#include "store/legacy_import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "format/json_text.h"
#include "store/workspace.h"
#include "testing/temp_dir.h"

namespace sorrel {
namespace {

using testing::TempDir;

// The workspace directory that openWorkspace uses here when its second argument is empty.
std::string statePath(const TempDir& dir) { return dir / "workspaces/local-agent/state.json"; }

// Creates the directories first, because a test may write the file before any workspace has been
// opened. Binary mode keeps the bytes as given, so readState can be compared with them exactly.
void writeState(const TempDir& dir, const std::string& content) {
  std::filesystem::create_directories(dir / "workspaces/local-agent");
  std::ofstream(statePath(dir), std::ios::binary) << content;
}

std::string readState(const TempDir& dir) {
  std::ifstream in(statePath(dir), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ids of a collection, in order.
std::vector<std::string> ids(const Collection& collection) {
  std::vector<std::string> out;
  for (const Object& object : collection) out.push_back(argString(object, "id"));
  return out;
}

// How many rows of the workspace a table holds, read straight from the file.
int rowCount(const TempDir& dir, const std::string& table) {
  sqlite3* db = nullptr;
  sqlite3_open((dir / "workspaces/local-agent/sorrel.db").c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  std::string sql = "SELECT count(*) FROM " + table;
  // Stays -1 when the query cannot be prepared or gives no row, so a missing table does not pass
  // for an empty one where a test expects 0.
  int count = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    count = sqlite3_column_int(stmt, 0);
  }
  // The statement goes before the connection, since sqlite3_close refuses to close while a
  // statement is still open. Finalizing a null statement does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

// Gives null after recording the failure with its message, so callers must ASSERT the pointer
// before using it.
std::unique_ptr<Workspace> open(const TempDir& dir) {
  auto app = openWorkspace(dir.path(), "");
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.message());
  return app.ok() ? std::move(*app) : nullptr;
}

TEST(LegacyImport, MissingOrBlankFileChangesNothing) {
  TempDir dir;
  auto app = open(dir);
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->state.records.empty());

  writeState(dir, " \n\t\r\n");
  // The right side runs first, so the second workspace opens while the first is still alive.
  app = open(dir);
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->state.records.empty());
  EXPECT_EQ(readState(dir), " \n\t\r\n");
}

TEST(LegacyImport, TakesTheFileOverOnceAndLeavesItInPlace) {
  TempDir dir;
  // "Agents" must match the key agents despite its case, and the key unknown must be passed over
  // without an error.
  std::string content = R"({"version":"0.1.0","workspace":"elsewhere","updated_at":"x",
    "records":[{"id":"record_a","title":"A","count":3},{"id":"record_b","title":"B"}],
    "artifacts":[{"id":"artifact_a","title":"Art"}],
    "fabric":{"receipts":[{"id":"receipt_a"}],"Agents":[{"id":"agent_a"}]},
    "unknown":[1,2]})";
  writeState(dir, content);
  auto app = open(dir);
  ASSERT_TRUE(app);
  EXPECT_EQ(ids(app->state.records), (std::vector<std::string>{"record_a", "record_b"}));
  EXPECT_EQ(rowCount(dir, "records"), 2);
  EXPECT_EQ(rowCount(dir, "artifacts"), 1);
  EXPECT_EQ(rowCount(dir, "receipts"), 1);
  EXPECT_EQ(rowCount(dir, "fabric_agents"), 1);
  EXPECT_EQ(readState(dir), content);

  // Stored under the Workspace's workspace, with numbers as doubles and the program's version.
  app = nullptr;
  // importLegacyJSON parses the file before it looks at the collections, so this text would make
  // it fail. The open below must therefore succeed without running the import.
  writeState(dir, "{not json");
  app = open(dir);
  ASSERT_TRUE(app) << "the file is not read again once the database holds records";
  ASSERT_EQ(app->state.records.size(), 2u);
  EXPECT_EQ(toJSON(app->state.records.at(0)["count"]), "3");
  EXPECT_EQ(argString(app->state.records.at(0), "workspace"), "local-agent");
  EXPECT_EQ(app->state.version, "0.2.0");
}

// The list abilities is used when capabilities is absent, empty or null. In the last case
// capabilities holds cap_c, so cap_a is ignored.
TEST(LegacyImport, AbilitiesStandInForMissingCapabilities) {
  struct Case {
    const char* content;
    std::vector<std::string> expected;
  } cases[] = {
      {R"({"abilities":[{"id":"cap_a"},{"id":"cap_b"}]})", {"cap_a", "cap_b"}},
      {R"({"capabilities":[],"abilities":[{"id":"cap_a"}]})", {"cap_a"}},
      {R"({"capabilities":null,"Abilities":[{"id":"cap_a"}]})", {"cap_a"}},
      {R"({"capabilities":[{"id":"cap_c"}],"abilities":[{"id":"cap_a"}]})", {"cap_c"}},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case: capabilities left in the database by an earlier case would
    // make the import return before filling anything.
    TempDir dir;
    writeState(dir, c.content);
    auto app = open(dir);
    ASSERT_TRUE(app) << c.content;
    EXPECT_EQ(ids(app->state.capabilities), c.expected) << c.content;
    EXPECT_EQ(rowCount(dir, "capabilities"), static_cast<int>(c.expected.size()));
  }
}

// ACTIONS stands first in the text, yet actions is the exact match and wins, giving a2. Records
// has no exact rival, so it is taken ignoring case.
TEST(LegacyImport, KeysMatchExactlyFirstThenIgnoringCase) {
  TempDir dir;
  writeState(dir,
             R"({"Records":[{"id":"upper"}],"ACTIONS":[{"id":"a1"}],"actions":[{"id":"a2"}]})");
  auto app = open(dir);
  ASSERT_TRUE(app);
  EXPECT_EQ(ids(app->state.records), std::vector<std::string>{"upper"});
  EXPECT_EQ(ids(app->state.actions), std::vector<std::string>{"a2"});
}

// Only stored records, artifacts or capabilities stop the import as a whole. A stored action does
// not, so the import goes on, fills the empty records and passes over action_file.
TEST(LegacyImport, CollectionsTheDatabaseHoldsAreKept) {
  TempDir dir;
  {
    auto app = open(dir);
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->state.actions.append({{"id", "action_stored"}, {"title", "kept"}}).ok());
    ASSERT_TRUE(app->save().ok());
  }
  writeState(dir, R"({"records":[{"id":"record_a"}],"actions":[{"id":"action_file"}]})");
  auto app = open(dir);
  ASSERT_TRUE(app);
  EXPECT_EQ(ids(app->state.actions), std::vector<std::string>{"action_stored"});
  EXPECT_EQ(ids(app->state.records), std::vector<std::string>{"record_a"});
  EXPECT_EQ(rowCount(dir, "actions"), 1);
}

TEST(LegacyImport, InvalidFilesStopTheStartAndSaveNothing) {
  struct Case {
    const char* content;
    const char* reason;
  } cases[] = {
      {"{\"records\":[", "syntax error"},
      {R"({"records":{"id":"r"}})", "records is not a list"},
      {R"({"records":[{"id":"r"},"text"]})", "records[1] is not an object"},
      {R"({"fabric":[]})", "fabric is not an object"},
      {R"({"fabric":{"Health":[null]}})", "fabric.health[0] is not an object"},
      {R"({"version":2})", "version is not a text"},
      {R"([{"records":[]}])", "the content is not an object"},
      {R"({"records":[{"id":"r"},{"id":"r"}]})", "records holds the id r more than once"},
      {R"({"artifacts":[{"id":"a"}],"records":{}})", "records is not a list"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeState(dir, c.content);
    // Called directly rather than through open, which would record the expected failure as a test
    // failure.
    auto app = openWorkspace(dir.path(), "");
    ASSERT_FALSE(app.ok()) << c.content;
    std::string prefix = "invalid legacy state " + statePath(dir) + ": ";
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the prefix.
    EXPECT_EQ(app.message().rfind(prefix, 0), 0u) << app.message();
    EXPECT_NE(app.message().find(c.reason), std::string::npos) << app.message();
    // Expecting 0 and not -1 also shows that the tables exist although the open failed. The lists
    // are all read before any collection is filled, so the valid artifact of the last case is not
    // saved either.
    EXPECT_EQ(rowCount(dir, "records"), 0) << c.content;
    EXPECT_EQ(rowCount(dir, "artifacts"), 0) << c.content;
    EXPECT_EQ(rowCount(dir, "metadata"), 0) << c.content;
  }
}

// A directory stands where the file should be. Opening it for reading succeeds and the first read
// fails, which is why the message starts with "read" and has no "invalid legacy state" prefix.
TEST(LegacyImport, AnUnreadableFileIsAnError) {
  TempDir dir;
  std::filesystem::create_directories(statePath(dir));
  auto app = openWorkspace(dir.path(), "");
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.message(), "read " + statePath(dir) + ": Is a directory");
}

// The import treats a top-level null as an empty object, so it passes the check that refuses the
// list in the test above.
TEST(LegacyImport, NullContentImportsNothing) {
  TempDir dir;
  writeState(dir, "null");
  auto app = open(dir);
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->state.records.empty());
}

}  // namespace
}  // namespace sorrel
