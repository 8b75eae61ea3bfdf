// Rows that SQLite refuses to store (longer than its length limit, lowered
// here so small objects meet it): the save that meets one gives up that one
// change and says which object it was, stores every other change, and every
// later save goes on as if it had never been.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <set>

#include "format/json_text.h"
#include "store/sqlite_test_access.h"
#include "store/workspace.h"
#include "testing/temp_dir.h"

namespace sorrel {
namespace {

using testing::TempDir;

constexpr int kLengthLimit = 20000;

std::unique_ptr<Workspace> openApp(const std::string& root) {
  auto app = openWorkspace(root, "");
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.message());
  return app.ok() ? std::move(*app) : nullptr;
}

// The identifiers of a table's rows, read from the file by a connection of its own.
std::set<std::string> storedIDs(const std::string& dbFile, const std::string& table) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::set<std::string> ids;
  std::string sql = "SELECT id FROM " + table;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ids;
}

std::set<std::string> memoryIDs(const Collection& collection) {
  std::set<std::string> ids;
  for (const Object& object : collection) ids.insert(argString(object, "id"));
  return ids;
}

struct Case {
  std::string name;
  // Stores what the case changes later, before the limit is lowered.
  std::function<void(Workspace&)> before;
  // Makes the change SQLite cannot store.
  std::function<void(Workspace&)> oversize;
  Collection State::*collection;
  std::string table;
  // What the refused change's collection holds after the save, in memory and on disk.
  std::set<std::string> kept;
  // The start of the save's error.
  std::string error;
};

TEST(SaveRefusal, ARowSQLiteRefusesIsGivenUpAloneAndLaterSavesGoOn) {
  // Each column within the limit, the row as a whole beyond it.
  const std::string wide(kLengthLimit * 6 / 10, 'w');
  // One column (the JSON text) beyond the limit by itself.
  const std::string long_(kLengthLimit + 10, 'l');
  const std::vector<Case> cases = {
      {"new object, one text beyond the limit",
       nullptr,
       [&](Workspace& app) {
         ASSERT_TRUE(app.state.records.append({{"id", "big"}, {"note", long_}}).ok());
       },
       &State::records,
       "records",
       {"a", "a2"},
       "record too large to store: big: "},
      {"new object, the row beyond the limit",
       nullptr,
       [&](Workspace& app) {
         ASSERT_TRUE(app.state.records.append({{"id", "big"}, {"body", wide}}).ok());
       },
       &State::records,
       "records",
       {"a", "a2"},
       "record too large to store: big: "},
      {"stored object changed",
       [](Workspace& app) {
         ASSERT_TRUE(app.state.records.append({{"id", "old"}, {"body", "v1"}}).ok());
       },
       [&](Workspace& app) {
         ASSERT_TRUE(app.state.records.replace(0, {{"id", "old"}, {"body", wide}}).ok());
       },
       &State::records,
       "records",
       {"old", "a", "a2"},
       "record too large to store: old: "},
      {"run whose step row is beyond the limit",
       [](Workspace& app) {
         ASSERT_TRUE(app.state.runs.append({{"id", "run1"}, {"steps", Value::array()}}).ok());
       },
       [&](Workspace& app) {
         Value steps = Value::array({Value{{"label", "s"}, {"payload", {{"text", wide}}}}});
         ASSERT_TRUE(app.state.runs.replace(0, {{"id", "run1"}, {"steps", steps}}).ok());
       },
       &State::runs,
       "runs",
       {"run1"},
       "run too large to store: run1: "},
      // Two objects SQLite refuses, in one save.
      {"collection replaced as a whole",
       nullptr,
       [&](Workspace& app) {
         ASSERT_TRUE(app.state.artifacts
                         .assign({{{"id", "x1"}},
                                  {{"id", "big"}, {"body", wide}},
                                  {{"id", "x2"}},
                                  {{"id", "big2"}, {"note", long_}}})
                         .ok());
       },
       &State::artifacts,
       "artifacts",
       {"x1", "x2"},
       "artifact too large to store: big: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto app = openApp(dir.path());
      if (c.before) {
        c.before(*app);
        ASSERT_TRUE(app->save().ok());
      }
      sqlite3_limit(connectionOf(*app), SQLITE_LIMIT_LENGTH, kLengthLimit);
      // Changes of one save: before the refused one in the same table, after
      // it, and in a table written later.
      ASSERT_TRUE(app->state.records.append({{"id", "a"}, {"body", "small"}}).ok());
      c.oversize(*app);
      ASSERT_TRUE(app->state.records.append({{"id", "a2"}, {"body", "small"}}).ok());
      ASSERT_TRUE(app->state.fabric.evidence.append({{"id", "e"}}).ok());
      Status saved = app->save();
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.message().rfind(c.error, 0), 0u) << saved.message();
      EXPECT_EQ(saved.message().find('\n'), std::string::npos);

      std::set<std::string> records = {"a", "a2"};
      if (c.table == "records") records = c.kept;
      EXPECT_EQ(storedIDs(app->dbPath(), "records"), records);
      EXPECT_EQ(storedIDs(app->dbPath(), "fabric_evidence"), std::set<std::string>{"e"});
      EXPECT_EQ(storedIDs(app->dbPath(), c.table), c.kept);
      EXPECT_EQ(memoryIDs(app->state.*c.collection), c.kept);
      // The refused change is gone from memory too: what is there is as stored.
      for (const Object& object : app->state.*c.collection) {
        EXPECT_LT(toJSON(object).size(), size_t{1000}) << toJSON(object).substr(0, 100);
      }

      // Later saves store their changes and raise no old error.
      ASSERT_TRUE(app->state.records.append({{"id", "later"}, {"body", "small"}}).ok());
      Status later = app->save();
      EXPECT_TRUE(later.ok()) << later.message();
      ASSERT_TRUE(app->state.records.append({{"id", "later2"}, {"body", "small"}}).ok());
      later = app->save();
      EXPECT_TRUE(later.ok()) << later.message();
    }
    // A new process reads back what was stored; the refused change is not there.
    auto again = openApp(dir.path());
    ASSERT_NE(again, nullptr);
    std::set<std::string> records = {"a", "a2", "later", "later2"};
    if (c.table == "records") records.insert(c.kept.begin(), c.kept.end());
    EXPECT_EQ(memoryIDs(again->state.records), records);
    EXPECT_EQ(memoryIDs(again->state.*c.collection), c.table == "records" ? records : c.kept);
    for (const Object& object : again->state.*c.collection) {
      EXPECT_LT(toJSON(object).size(), size_t{1000});
    }
  }
}

}  // namespace
}  // namespace sorrel
