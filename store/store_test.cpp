/*
 * Exercises a workspace's storage from end to end: tests append or replace objects in the
 * in-memory collections, call save(), then check the result either through a separate SQLite
 * connection or by opening the workspace again. The store tests cover completion of rows, refused
 * and failed saves, load order, large tables and long runs of random changes. The shared-workspace
 * tests open two Workspace objects on one directory to stand for two processes, and bracket calls
 * with beginCall and endCall. A test that reads the file must save first, because changes in
 * memory reach the disk only through save().
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "format/json_text.h"
#include "store/sqlite_test_access.h"
#include "store/workspace.h"
#include "testing/temp_dir.h"

namespace sorrel {
namespace {

using testing::TempDir;

std::unique_ptr<Workspace> openApp(const std::string& root, const std::string& workspace = "") {
  auto app = openWorkspace(root, workspace);
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.message());
  return std::move(*app);
}

// Rows of a table read straight from the database file: id -> column values.
std::map<std::string, std::map<std::string, std::string>> rows(const std::string& dbFile,
                                                               const std::string& table) {
  // A connection of its own sees committed data only, so a test that finds a row here knows the
  // save was committed, not merely written inside an open transaction.
  sqlite3* db = nullptr;
  sqlite3_open(dbFile.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  std::string sql = "SELECT * FROM " + table;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  std::map<std::string, std::map<std::string, std::string>> out;
  // When the SELECT cannot be prepared, stmt stays null and the result is an empty map, so callers
  // check the size before looking at rows.
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::map<std::string, std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      // A NULL column comes back as a null pointer, which must not be turned into a std::string;
      // it is recorded as empty text, the same as an empty string.
      row[sqlite3_column_name(stmt, i)] = text ? reinterpret_cast<const char*>(text) : "";
    }
    // One file can hold rows of several workspaces, so the key joins both columns, as in
    // "local-agent/12". For a table lacking one of these columns, operator[] creates an empty
    // value and that part of the key is blank. Rows with equal keys would collapse into one.
    out[row["workspace"] + "/" + row["id"]] = row;
  }
  // The statement has to go before the connection: sqlite3_close refuses with SQLITE_BUSY while a
  // prepared statement is left.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

TEST(Store, FreshRootGetsEveryTableAndEmptyState) {
  TempDir dir;
  auto app = openApp(dir.path());
  EXPECT_EQ(app->dbPath(), dir.path() + "/workspaces/local-agent/sorrel.db");
  EXPECT_TRUE(std::filesystem::exists(app->dbPath()));
  EXPECT_EQ(app->state.version, "0.2.0");
  EXPECT_EQ(app->state.workspace, "local-agent");
  for (const std::string& table : allTables()) {
    sqlite3* db = nullptr;
    sqlite3_open(app->dbPath().c_str(), &db);
    std::string sql = "SELECT count(*) FROM " + table;
    // The count itself is discarded. The query cannot even be compiled when the table is missing,
    // so SQLITE_OK is the proof that the schema created it.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << table;
    sqlite3_close(db);
  }
}

TEST(Store, WorkspaceNamesShareADirectoryButNotRows) {
  TempDir dir;
  auto a = openApp(dir.path(), "My Project");
  auto b = openApp(dir.path(), "my-project");
  // Both spellings lead to the same directory and so to the same file; only the workspace column
  // keeps their rows apart. Each reopened workspace below must therefore load just its own single
  // record.
  EXPECT_EQ(a->dbPath(), b->dbPath());
  EXPECT_TRUE(a->state.records.append({{"id", "r1"}, {"title", "from a"}}).ok());
  ASSERT_TRUE(a->save().ok());
  EXPECT_TRUE(b->state.records.append({{"id", "r2"}, {"title", "from b"}}).ok());
  ASSERT_TRUE(b->save().ok());
  EXPECT_EQ(openApp(dir.path(), "My Project")->state.records.size(), 1u);
  EXPECT_EQ(openApp(dir.path(), "my-project")->state.records.at(0)["id"], "r2");
  // A name without a letter or digit still gets a usable directory.
  EXPECT_EQ(openApp(dir.path(), "!!!")->workspaceDir(), dir.path() + "/workspaces/local");
}

TEST(Store, EveryCollectionSurvivesARestart) {
  TempDir dir;
  {
    // The inner scope destroys this workspace before the next one opens, so what is checked
    // afterwards can only come from the file.
    auto app = openApp(dir.path());
    int n = 0;
    for (StoredCollection& stored : storedCollections(app->state)) {
      EXPECT_TRUE(stored.collection
                      ->append({{"id", std::string(stored.table) + "-" + std::to_string(++n)},
                                {"created_at", "2026-01-01T00:00:00Z"},
                                {"nested", {{"x", 1.5}}}})
                      .ok());
    }
    ASSERT_TRUE(app->save().ok());
  }
  auto app = openApp(dir.path());
  int n = 0;
  for (StoredCollection& stored : storedCollections(app->state)) {
    ASSERT_EQ(stored.collection->size(), 1u) << stored.table;
    const Object& o = stored.collection->at(0);
    EXPECT_EQ(o["id"], std::string(stored.table) + "-" + std::to_string(++n));
    EXPECT_EQ(o["nested"]["x"], 1.5);
    // No kind was given above, so the save derived it from the collection: rows of "capabilities"
    // get "capability", while "fabric_health" has no plural ending and stays as it is.
    EXPECT_EQ(o["kind"], singular(stored.table)) << "completed on save";
  }
}

TEST(Store, SaveCompletesRowsButNotMemory) {
  TempDir dir;
  auto app = openApp(dir.path());
  EXPECT_TRUE(app->state.artifacts.append({{"name", "named"}, {"summary", "short"}}).ok());
  // The numeric identifier becomes the text "12" in the id column, and with neither title nor name
  // the title falls back to it. The object's own workspace does not decide where the row is filed:
  // it stays in data, while the row belongs to local-agent.
  EXPECT_TRUE(
      app->state.artifacts.append({{"id", 12.0}, {"workspace", "elsewhere"}, {"risk", "high"}})
          .ok());
  ASSERT_TRUE(app->save().ok());
  // The identifier made during the save goes to the row alone; the object in memory keeps the
  // fields its creator gave it.
  EXPECT_FALSE(app->state.artifacts.at(0).contains("id"));

  auto stored = rows(app->dbPath(), "artifacts");
  ASSERT_EQ(stored.size(), 2u);
  const auto& numeric = stored.at("local-agent/12");
  EXPECT_EQ(numeric.at("title"), "12");
  EXPECT_EQ(numeric.at("risk"), "high");
  // Inside data the identifier is still a number, without quotes, although the column holds text.
  EXPECT_NE(numeric.at("data").find("\"id\":12"), std::string::npos);
  EXPECT_NE(numeric.at("data").find("\"workspace\":\"elsewhere\""), std::string::npos);
  for (const auto& [key, row] : stored) {
    if (key == "local-agent/12") continue;
    // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of
    // the identifier is generated and cannot be predicted.
    EXPECT_EQ(row.at("id").rfind("artifact_", 0), 0u);
    EXPECT_EQ(row.at("kind"), "artifact");
    EXPECT_EQ(row.at("status"), "active");
    EXPECT_EQ(row.at("scope"), "workspace:local-agent");
    EXPECT_EQ(row.at("title"), "named");
    EXPECT_EQ(row.at("body"), "short");
    EXPECT_EQ(row.at("risk"), "low");
    // The default risk fills the column only. Data does not gain the field, so a default can be
    // told from a value the object really had.
    EXPECT_EQ(row.at("data").find("\"risk\""), std::string::npos);
    // 20 characters is the length of a UTC time to the second, such as 2026-01-01T00:00:00Z.
    EXPECT_EQ(row.at("created_at").size(), 20u);
  }
  auto meta = rows(app->dbPath(), "metadata");
  EXPECT_EQ(meta.size(), 1u);
}

TEST(Store, RunStepsAreProjectedFromRuns) {
  TempDir dir;
  auto app = openApp(dir.path());
  // Three elements give two rows. The first step has no id and is named after its run and
  // position, "R_step_1"; the bare string "skip" is not an object and is passed over; the last
  // keeps its id "own" and gets the default title "step" and body "{}".
  EXPECT_TRUE(app->state.runs
                  .append(*parseJSON(R"({"id":"R","steps":[{"label":"first","payload":{"a":"<"}},)"
                                     R"("skip",{"id":"own"}]})"))
                  .ok());
  // A steps field that is not a list yields no step rows and does not make the save fail.
  EXPECT_TRUE(app->state.runs.append({{"id", "S"}, {"steps", "not a list"}}).ok());
  ASSERT_TRUE(app->save().ok());
  auto steps = rows(app->dbPath(), "run_steps");
  ASSERT_EQ(steps.size(), 2u);
  const auto& first = steps.at("local-agent/R_step_1");
  EXPECT_EQ(first.at("title"), "first");
  EXPECT_EQ(first.at("body"), R"({"a":"\u003c"})");
  EXPECT_EQ(first.at("kind"), "run_step");
  const auto& own = steps.at("local-agent/own");
  EXPECT_EQ(own.at("title"), "step");
  EXPECT_EQ(own.at("body"), "{}");
  EXPECT_NE(own.at("data").find("\"run_id\":\"R\""), std::string::npos);
}

// A row the database refuses for its identifier (two objects holding one, as
// a hand edit can leave them) gives up that one change, naming it; the other
// changes of the save are stored, and so are later saves.
TEST(Store, ARowRefusedForItsIdentifierGivesUpOnlyItsChange) {
  TempDir dir;
  auto app = openApp(dir.path());
  EXPECT_TRUE(app->state.records.append({{"id", "keep"}}).ok());
  EXPECT_TRUE(app->state.artifacts.append({{"id", "a1"}}).ok());
  ASSERT_TRUE(app->save().ok());

  EXPECT_TRUE(app->state.records.append({{"id", "new"}}).ok());
  // Appending a duplicate identifier succeeds in memory; the clash comes to light only when the
  // database refuses the insert.
  EXPECT_TRUE(app->state.artifacts.append({{"id", "a1"}}).ok());
  Status s = app->save();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("artifact cannot be stored: a1: UNIQUE", 0), 0u) << s.message();
  // The save reported an error, yet the record "new" was committed with it: a failed status here
  // does not mean that nothing was stored.
  EXPECT_EQ(rows(app->dbPath(), "records").size(), 2u);
  EXPECT_EQ(rows(app->dbPath(), "artifacts").size(), 1u);
  // The refused object is also dropped from memory. Were it kept, the save below would run into
  // the same clash again.
  EXPECT_EQ(app->state.artifacts.size(), 1u);

  EXPECT_TRUE(app->state.artifacts.append({{"id", "a2"}}).ok());
  ASSERT_TRUE(app->save().ok());
  EXPECT_EQ(rows(app->dbPath(), "artifacts").size(), 2u);
}

// A table that refuses writes for now makes the save fail part-way through,
// after the records were written: nothing of it is stored, and once the fault
// is gone the next save writes the pending change.
TEST(Store, AFailedSaveChangesNothingOnDisk) {
  TempDir dir;
  auto app = openApp(dir.path());
  EXPECT_TRUE(app->state.records.append({{"id", "keep"}}).ok());
  EXPECT_TRUE(app->state.artifacts.append({{"id", "a1"}}).ok());
  ASSERT_TRUE(app->save().ok());

  EXPECT_TRUE(app->state.records.append({{"id", "new"}}).ok());
  EXPECT_TRUE(app->state.artifacts.append({{"id", "a2"}}).ok());
  // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open. The record
  // written just before it therefore stays off the disk only if the whole transaction is given up.
  ASSERT_TRUE(execOn(*app,
                     "CREATE TRIGGER refuse_artifacts BEFORE INSERT ON artifacts "
                     "BEGIN SELECT RAISE(ABORT, 'artifacts are refused'); END")
                  .ok());
  Status s = app->save();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("artifacts are refused"), std::string::npos) << s.message();
  EXPECT_EQ(rows(app->dbPath(), "records").size(), 1u) << "records rewritten before the failure";

  ASSERT_TRUE(execOn(*app, "DROP TRIGGER refuse_artifacts").ok());
  // Nothing is appended again before this save, so both objects must still have been marked as
  // pending after the failure.
  ASSERT_TRUE(app->save().ok());
  EXPECT_EQ(rows(app->dbPath(), "records").size(), 2u);
  EXPECT_EQ(rows(app->dbPath(), "artifacts").size(), 2u);
}

TEST(Store, LoadingKeepsRowOrderByCreationThenId) {
  TempDir dir;
  {
    auto app = openApp(dir.path());
    EXPECT_TRUE(
        app->state.records.append({{"id", "b"}, {"created_at", "2026-01-02T00:00:00Z"}}).ok());
    EXPECT_TRUE(
        app->state.records.append({{"id", "c"}, {"created_at", "2026-01-01T00:00:00Z"}}).ok());
    EXPECT_TRUE(
        app->state.records.append({{"id", "a"}, {"created_at", "2026-01-02T00:00:00Z"}}).ok());
    ASSERT_TRUE(app->save().ok());
  }
  auto app = openApp(dir.path());
  std::string order;
  for (const Object& o : app->state.records) order += o["id"].get<std::string>();
  // The rows were appended as b, c, a. The earliest date puts c first; a and b share a date, so
  // the identifier decides between them.
  EXPECT_EQ(order, "cab");
}

TEST(Store, ALargeTableLoadsAsASmallOneDoes) {
  // Enough rows for a load on two threads, written by hand: out of creation
  // order, some in other spellings and one under another identifier.
  TempDir dir;
  std::string path = openApp(dir.path())->dbPath();
  constexpr int kRows = 20000;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // One transaction around the inserts spares a separate commit for each of the 20000 rows.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO records (id, workspace, kind, status, title, body, scope, risk, "
                     "created_at, updated_at, data) VALUES (?1, 'local-agent', 'note', 'draft', "
                     "'', '', '', '', ?2, ?2, ?3)",
                     -1, &insert, nullptr);
  std::vector<std::pair<std::string, std::string>> want;  // created_at, row id
  for (int i = 0; i < kRows; ++i) {
    std::string id = "r" + std::to_string(i);
    // The day runs from 10 to 26, two digits throughout, so text order is date order. It mostly
    // falls as i grows: row 0 gets 10 + 20000 % 17 = 18 and row 1 gets 17.
    std::string created = "2026-01-" + std::to_string(10 + (kRows - i) % 17) + "T00:00:00Z";
    std::string data = R"({"created_at":")" + created + R"(","id":")" + id + R"(","title":"t"})";
    if (i % 997 == 1) data = R"({ "id" : ")" + id + R"(", "created_at" : ")" + created + R"(" })";
    // Only the id column changes here, since data was built above: row 2 is stored as "row2" while
    // its object says "r2". The checks below expect the column to win.
    if (i % 1999 == 2) id = "row" + std::to_string(i);
    want.emplace_back(created, id);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, data.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // Pairs sort by creation time, then by identifier as text, so "r10" comes before "r9". The load
  // has to produce exactly this order.
  std::sort(want.begin(), want.end());
  {
    auto app = openApp(dir.path());
    ASSERT_EQ(app->state.records.size(), static_cast<size_t>(kRows));
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(app->state.records.row(i).id, want[i].second) << i;
      ASSERT_EQ(app->state.records.findRow(want[i].second), std::optional<size_t>(i)) << i;
    }
    EXPECT_EQ(app->state.records.text(0), toJSON(app->state.records.at(0)));
  }
  // A row that cannot be read stops the start, naming the table.
  sqlite3_exec(db, "UPDATE records SET data = '[1]' WHERE id = 'r777'", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto app = openWorkspace(dir.path(), "");
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.message(), "load records: data is not a JSON object");
}

TEST(Store, UnopenableDatabaseFailsStartUp) {
  TempDir dir;
  // A directory standing where the database file belongs cannot be opened as one.
  std::filesystem::create_directories(dir / "workspaces/local-agent/sorrel.db");
  auto app = openWorkspace(dir.path(), "");
  EXPECT_FALSE(app.ok());
  std::filesystem::create_directories(dir / "blocked");
  std::filesystem::permissions(dir / "blocked", std::filesystem::perms::none);
  // Root passes over permission bits, so for that user the blocked directory would not stop
  // anything and the check is left out.
  if (geteuid() != 0) {
    EXPECT_FALSE(openWorkspace(dir / "blocked/root", "").ok());
  }
}

}  // namespace
}  // namespace sorrel

namespace sorrel {
namespace {

// After any sequence of changes and saves, the rows hold exactly the
// completed objects in memory: what rewriting every table would leave.
TEST(Store, IncrementalSavesMatchAFullRewrite) {
  TempDir dir;
  auto app = openApp(dir.path());
  unsigned seed = 12345;
  // A small linear congruential generator with a fixed seed repeats the same sequence on each run,
  // so a failure can be reproduced. Unsigned overflow wraps by definition, and the high bits are
  // used because the low ones repeat after short periods.
  auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  Collection* targets[] = {&app->state.records, &app->state.runs, &app->state.artifacts};
  for (int round = 0; round < 300; ++round) {
    Collection& c = *targets[next(3)];
    unsigned op = next(5);
    // Named after the round, the identifier is new each time, whether it goes to a new object or
    // replaces an old identifier, so no save fails over a duplicate.
    std::string id = "o" + std::to_string(round);
    if (c.empty() || op == 0) {
      Object o = {{"title", "t" + std::to_string(round)}};
      // Some objects get generated identifiers (not runs: their steps are named after them).
      if (next(4) != 0 || &c == &app->state.runs) o["id"] = id;
      if (&c == &app->state.runs) o["steps"] = Value::array({Value{{"label", "s"}}});
      EXPECT_TRUE(c.append(std::move(o)).ok());
    } else {
      size_t position = next(static_cast<unsigned>(c.size()));
      Object o = c.at(position);
      o["n"] = round;
      // After an identifier change the row under the old name has to disappear, or the row count
      // at the end would exceed the collection's size. Objects without an identifier are left
      // without one.
      if (op == 1 && isPresent(o, "id")) o["id"] = id;  // identifier changes
      if (&c == &app->state.runs && o.contains("steps")) {
        o["steps"].push_back(Value{{"label", "more"}});
      }
      EXPECT_TRUE(c.replace(position, std::move(o)).ok());
    }
    // About a third of the rounds skip the save, so several changes, even to the same object, can
    // pile up and be written together.
    if (next(3) != 0) {
      Status s = app->save();
      ASSERT_TRUE(s.ok()) << s.message();
    }
  }
  ASSERT_TRUE(app->save().ok());

  const char* tables[] = {"records", "runs", "artifacts"};
  for (int t = 0; t < 3; ++t) {
    auto stored = rows(app->dbPath(), tables[t]);
    ASSERT_EQ(stored.size(), targets[t]->size()) << tables[t];
    for (size_t i = 0; i < targets[t]->size(); ++i) {
      const Object& o = targets[t]->at(i);
      // An object that never had an identifier is stored under a generated one, which only the
      // collection's row entry knows.
      std::string id = isPresent(o, "id") ? argString(o, "id") : targets[t]->row(i).id;
      ASSERT_TRUE(stored.count("local-agent/" + id)) << id;
      Object data = *parseJSON(stored.at("local-agent/" + id).at("data"));
      // The comparison goes from memory to disk only, because the stored object may hold extra
      // fields added on completion. A field missing on disk reads as null and so differs from the
      // expected value.
      for (auto it = o.begin(); it != o.end(); ++it) EXPECT_EQ(data[it.key()], it.value());
    }
  }
  size_t steps = 0;
  for (const Object& run : app->state.runs) steps += run["steps"].size();
  // Step rows left behind by a renamed or rewritten run would make this count too high.
  EXPECT_EQ(rows(app->dbPath(), "run_steps").size(), steps);

  // A restart reads back the same objects.
  auto reopened = openApp(dir.path());
  EXPECT_EQ(reopened->state.records.size(), app->state.records.size());
  EXPECT_EQ(reopened->state.runs.size(), app->state.runs.size());
}

TEST(Store, GeneratedIdentifiersAreKeptAcrossSaves) {
  TempDir dir;
  auto app = openApp(dir.path());
  EXPECT_TRUE(app->state.artifacts.append({{"title", "no id"}}).ok());
  ASSERT_TRUE(app->save().ok());
  Object changed = app->state.artifacts.at(0);
  changed["title"] = "still no id";
  // The replacement has no identifier either, so the collection must remember the one generated by
  // the first save; a fresh one would leave two rows.
  EXPECT_TRUE(app->state.artifacts.replace(0, changed).ok());
  ASSERT_TRUE(app->save().ok());
  auto stored = rows(app->dbPath(), "artifacts");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->second.at("title"), "still no id");
}

}  // namespace
}  // namespace sorrel

namespace sorrel {
namespace {

TEST(SharedWorkspace, EachProcessSeesAndKeepsTheOthersWrites) {
  TempDir dir;
  auto a = openApp(dir.path());
  auto b = openApp(dir.path());
  ASSERT_TRUE(a->beginCall(true).ok());
  EXPECT_TRUE(a->state.records.append({{"id", "from-a"}}).ok());
  ASSERT_TRUE(a->save().ok());
  a->endCall();

  // b has not looked yet; its save still adds to a's rows instead of replacing them.
  EXPECT_TRUE(b->state.records.append({{"id", "from-b"}}).ok());
  ASSERT_TRUE(b->save().ok());
  // Saving first took in a's record, so b now holds both, though it never began a call.
  EXPECT_EQ(b->state.records.size(), 2u);
  ASSERT_TRUE(a->beginCall(false).ok());
  a->endCall();
  EXPECT_TRUE(a->state.records.findID("from-b").has_value());
  EXPECT_EQ(rows(a->dbPath(), "records").size(), 2u);
}

TEST(SharedWorkspace, AWriterWaitsForTheLockAndThenFailsCleanly) {
  TempDir dir;
  auto a = openApp(dir.path());
  auto b = openApp(dir.path());
  ASSERT_TRUE(a->beginCall(true).ok());
  // Shortens the wait from the engine's 5 s to 50 ms, so the expected failure comes quickly.
  sqlite3_busy_timeout(connectionOf(*b), 50);
  Status s = b->beginCall(true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("workspace is busy", 0), 0u) << s.message();
  a->endCall();
  // The failed attempt must leave b in a state from which it can begin again once a has let go of
  // the lock.
  ASSERT_TRUE(b->beginCall(true).ok());
  b->endCall();
}

TEST(SharedWorkspace, UnsavedChangesSurviveAReload) {
  TempDir dir;
  auto a = openApp(dir.path());
  auto b = openApp(dir.path());
  EXPECT_TRUE(a->state.records.append({{"id", "r1"}, {"v", 1}}).ok());
  ASSERT_TRUE(a->save().ok());
  ASSERT_TRUE(b->beginCall(false).ok());
  b->endCall();

  // a changes r1 in memory but the save fails (the lock is held elsewhere).
  Object changed = a->state.records.at(0);
  changed["v"] = 2;
  EXPECT_TRUE(a->state.records.replace(0, changed).ok());
  EXPECT_TRUE(a->state.records.append({{"id", "r2"}}).ok());
  // With b holding the write lock, a's save runs out its 50 ms and fails, leaving r1 with v = 2
  // and the new r2 pending in a's memory.
  ASSERT_TRUE(b->beginCall(true).ok());
  sqlite3_busy_timeout(connectionOf(*a), 50);
  EXPECT_FALSE(a->save().ok());
  EXPECT_TRUE(b->state.records.append({{"id", "r3"}}).ok());
  // This commit puts a behind the file while it still has unsaved changes, the case under test. In
  // b's memory r1 still has v = 1.
  ASSERT_TRUE(b->save().ok());
  b->endCall();

  // The next save takes in b's record and still writes a's pending change.
  sqlite3_busy_timeout(connectionOf(*a), 5000);
  ASSERT_TRUE(a->save().ok());
  EXPECT_EQ(a->state.records.size(), 3u);
  auto stored = rows(a->dbPath(), "records");
  ASSERT_EQ(stored.size(), 3u);
  // Taking in b's commit must not put the older r1 back over a's pending change, so the stored
  // value is 2, not 1.
  EXPECT_NE(stored.at("local-agent/r1").at("data").find("\"v\":2"), std::string::npos);
}

}  // namespace
}  // namespace sorrel
