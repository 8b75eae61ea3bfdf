// A real workspace in a temporary root for the tool family tests: calls by
// tool name through the registry, objects put straight into State, and rows
// read straight from the database file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/json_text.h"
#include "server/tool_registry.h"
#include "store/sqlite_test_access.h"
#include "testing/temp_dir.h"
#include "toolkit/app.h"

namespace sorrel {

// The value of a JSON text written in a test.
inline Object jsonObject(std::string_view text) {
  auto parsed = parseJSON(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : emptyObject();
}

class ToolCallTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // (Re)builds the App on the same root, as a restarted server would.
  void open(bool actionsEnabled = false, bool compatTools = true) {
    app.reset();
    auto made = newApp(dir.path(), "", {actionsEnabled, compatTools});
    ASSERT_TRUE(made.ok()) << made.message();
    app = std::move(*made);
  }

  static Object json(std::string_view text) { return jsonObject(text); }

  Result<Value> run(std::string_view tool, std::string_view arguments = "{}") {
    Object args = json(arguments);
    return callTool(*app, tool, &args);
  }

  // The tool's result; a failed call is a test failure.
  Value ok(std::string_view tool, std::string_view arguments = "{}") {
    auto result = run(tool, arguments);
    EXPECT_TRUE(result.ok()) << tool << " " << arguments << ": " << result.message();
    return result.ok() ? *result : Value();
  }

  // The tool's error text; a successful call is a test failure.
  std::string error(std::string_view tool, std::string_view arguments = "{}") {
    auto result = run(tool, arguments);
    EXPECT_FALSE(result.ok()) << tool << " " << arguments << " succeeded";
    return result.ok() ? "" : result.message();
  }

  // Submits a record and gives its identifier.
  std::string submit(std::string_view arguments) {
    return argString(ok("submit_record", arguments), "id");
  }

  // Drafts a capability and gives its identifier.
  std::string draft(std::string_view arguments) {
    return argString(ok("draft_capability", arguments), "id");
  }

  // Puts an object straight into a collection and saves, as another tool would.
  void put(Collection& collection, std::string_view object) {
    Status taken = collection.append(json(object));
    ASSERT_TRUE(taken.ok()) << taken.message();
    Status saved = app->save();
    ASSERT_TRUE(saved.ok()) << saved.message();
  }

  // Runs SQL on the database file through a connection of its own, as a
  // person with sqlite3 would.
  void execSQL(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(app->dbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // Makes every later write of a record row fail until allowRecordWrites().
  void failRecordWrites() {
    execSQL(
        "CREATE TRIGGER refuse_records BEFORE INSERT ON records "
        "BEGIN SELECT RAISE(ABORT, 'records are refused'); END");
  }
  void allowRecordWrites() { execSQL("DROP TRIGGER refuse_records"); }

  // The rows of a table as read from the database file, in insertion order:
  // each row's columns by name.
  std::vector<std::map<std::string, std::string>> rows(const std::string& table) {
    sqlite3* db = nullptr;
    std::vector<std::map<std::string, std::string>> out;
    if (sqlite3_open_v2(app->dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << app->dbPath();
      sqlite3_close(db);
      return out;
    }
    sqlite3_stmt* stmt = nullptr;
    std::string sql = "SELECT * FROM " + table + " ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::map<std::string, std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row[sqlite3_column_name(stmt, i)] = text ? reinterpret_cast<const char*>(text) : "";
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  // The "data" of every row of a table, parsed, in insertion order.
  std::vector<Object> stored(const std::string& table) {
    std::vector<Object> out;
    for (auto& row : rows(table)) out.push_back(json(row["data"]));
    return out;
  }

  // The "data" of every row of a table, parsed, by row identifier.
  std::map<std::string, Object> rowsByID(const std::string& table) {
    std::map<std::string, Object> out;
    for (auto& row : rows(table)) out[row["id"]] = json(row["data"]);
    return out;
  }

  testing::TempDir dir;
  std::unique_ptr<App> app;
};

}  // namespace sorrel
