// The one-time import of an older state.json, seen from the command line.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "format/json_text.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"

namespace sorrel::testing {
namespace {

// Each test puts a state.json under a temporary root, runs the binary on that root and then reads
// ids from sorrel.db over its own read-only SQLite connection. Reading the tables directly shows
// what was stored rather than what a process held in memory. The file has to be written before the
// process starts, because the import happens while it loads. Tests that start twice on one root
// check which later files still have an effect.
std::string stateFile(const TempDir& dir) { return dir / "workspaces/local-agent/state.json"; }

// The directories come first because an ofstream creates a file but no parents. A second call
// replaces the earlier content, and the temporary stream closes at the end of its statement, so
// the child process finds the whole text on disk.
void writeState(const TempDir& dir, const std::string& content) {
  std::filesystem::create_directories(dir / "workspaces/local-agent");
  std::ofstream(stateFile(dir), std::ios::binary) << content;
}

// The ids stored in a table, in row order.
std::vector<std::string> storedIDs(const TempDir& dir, const std::string& table) {
  sqlite3* db = nullptr;
  std::string path = dir / "workspaces/local-agent/sorrel.db";
  // Opened read-only, so looking at a workspace that has no database does not create one.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::string> out;
  // A table name cannot be bound as an SQL parameter, so it is joined into the text; callers pass
  // literals.
  std::string sql = "SELECT id FROM " + table + " ORDER BY rowid";
  // A missing database or table gives the same empty list as an empty table, which is what the
  // tests of rejected and blank files compare with.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
  }
  // The statement goes before the connection, since sqlite3_close refuses to close while one is
  // open. Finalizing a null statement does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Starts `sorrel mcp` on the root with no input, which loads (and imports) and ends.
Finished start(const TempDir& dir) { return runSorrel({"mcp", "-root", dir.path()}); }

TEST(Import, TakesRecordsAndArtifactsOverOnce) {
  TempDir dir;
  // The capitalised "Records" key and the extra "weight" field are deliberate input: the rows must
  // arrive despite the first, and the second must still be there when the record is read back.
  std::string content = R"({"version":"0.1.0","Records":[
      {"id":"record_old_1","kind":"decision","status":"active","title":"Old one","body":"B"},
      {"id":"record_old_2","title":"Old two","body":"C","weight":2}],
    "artifacts":[{"id":"artifact_old","title":"Doc"}]})";
  writeState(dir, content);
  Finished first = start(dir);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(storedIDs(dir, "records"), (std::vector<std::string>{"record_old_1", "record_old_2"}));
  EXPECT_EQ(storedIDs(dir, "artifacts"), std::vector<std::string>{"artifact_old"});

  // The file stays; the tools see what it brought.
  std::ifstream in(stateFile(dir), std::ios::binary);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), content);
  Server server({"mcp", "-root", dir.path()});
  auto reply = parseJSON(server.call("get_record", R"({"id":"record_old_2"})"));
  ASSERT_TRUE(reply.ok());
  std::string text = (*reply)["result"]["content"][0]["text"];
  // The tool result carries the record as JSON text inside a string, so the field is looked for in
  // its printed form, with a blank after the colon.
  EXPECT_NE(text.find("\"weight\": 2"), std::string::npos) << text;
  EXPECT_EQ(server.finish(), 0);

  // Later starts do not read the file again, even when it has gone bad.
  writeState(dir, "{broken");
  // "{broken" is not valid JSON and would end a first import with status 1, so status 0 here shows
  // that the file was not parsed.
  Finished later = start(dir);
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(storedIDs(dir, "records").size(), 2u);
}

TEST(Import, AbilitiesBecomeCapabilitiesUnlessCapabilitiesHaveObjects) {
  TempDir onlyAbilities;
  // An empty "capabilities" list counts as absent and lets "abilities" through. In the second case
  // one object is enough to drop "abilities" entirely: cap_a is not merged in beside cap_new.
  writeState(onlyAbilities, R"({"capabilities":[],"abilities":[{"id":"cap_a"},{"id":"cap_b"}]})");
  ASSERT_EQ(start(onlyAbilities).status, 0);
  EXPECT_EQ(storedIDs(onlyAbilities, "capabilities"), (std::vector<std::string>{"cap_a", "cap_b"}));

  TempDir both;
  writeState(both, R"({"capabilities":[{"id":"cap_new"}],"abilities":[{"id":"cap_a"}]})");
  ASSERT_EQ(start(both).status, 0);
  EXPECT_EQ(storedIDs(both, "capabilities"), std::vector<std::string>{"cap_new"});
}

TEST(Import, KeepsWhatTheDatabaseAlreadyHolds) {
  TempDir dir;
  // A file without records, artifacts or capabilities is read at every start.
  writeState(dir, R"({"actions":[{"id":"action_first"}],"fabric":{"receipts":[{"id":"rcpt_1"}]}})");
  ASSERT_EQ(start(dir).status, 0);
  EXPECT_EQ(storedIDs(dir, "actions"), std::vector<std::string>{"action_first"});

  // The choice is made for each table. Actions and receipts already hold a row, so action_second
  // and rcpt_2 are dropped, while the records and agents tables were empty and take theirs.
  writeState(dir, R"({"records":[{"id":"record_1","title":"T","body":"B"}],
                      "actions":[{"id":"action_second"}],
                      "fabric":{"receipts":[{"id":"rcpt_2"}],"agents":[{"id":"agent_1"}]}})");
  ASSERT_EQ(start(dir).status, 0);
  EXPECT_EQ(storedIDs(dir, "actions"), std::vector<std::string>{"action_first"});
  EXPECT_EQ(storedIDs(dir, "receipts"), std::vector<std::string>{"rcpt_1"});
  EXPECT_EQ(storedIDs(dir, "records"), std::vector<std::string>{"record_1"});
  EXPECT_EQ(storedIDs(dir, "fabric_agents"), std::vector<std::string>{"agent_1"});
}

TEST(Import, ABadFileStopsTheStartAndSavesNothing) {
  struct Case {
    const char* content;
    // An empty text is found in every string, so the truncated JSON case checks only the prefix of
    // the message.
    const char* why;
  } cases[] = {
      {R"({"records":{"id":"record_1"}})", "records is not a list"},
      {R"({"artifacts":[{"id":"a"}],"records":[1]})", "records[0] is not an object"},
      {R"({"records":[)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    writeState(dir, c.content);
    Finished f = start(dir);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    std::string prefix = "sorrel: invalid legacy state " + stateFile(dir) + ": ";
    // Searching backwards from position 0 can match only there, which makes this a starts-with
    // test.
    EXPECT_EQ(f.err.rfind(prefix, 0), 0u) << f.err;
    EXPECT_NE(f.err.find(c.why), std::string::npos) << f.err;
    EXPECT_TRUE(storedIDs(dir, "records").empty());
    // The second case lists a valid artifact ahead of the bad record; it must not be stored
    // either.
    EXPECT_TRUE(storedIDs(dir, "artifacts").empty());
  }
}

TEST(Import, BlankFileIsIgnored) {
  TempDir dir;
  // Blanks alone are no JSON document, yet unlike the truncated file above they do not stop the
  // start.
  writeState(dir, "  \n\n\t ");
  Finished f = start(dir);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_TRUE(storedIDs(dir, "records").empty());
}

}  // namespace
}  // namespace sorrel::testing
