// A real workspace in a temporary root for the action and run tests: calls by
// tool name through the registry, and rows read straight from the database file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/tool_registry.h"
#include "store/app.h"
#include "store/json_text.h"
#include "tests/support/temp_dir.h"

namespace sorrel::action_testing {

class ActionToolTest : public ::testing::Test {
 protected:
  void SetUp() override { open(false); }

  // (Re)builds the App on the same root, as a restarted server would.
  void open(bool actionsEnabled) {
    app.reset();
    auto made = newApp(dir.path(), "", actionsEnabled, true);
    ASSERT_TRUE(made.ok()) << made.message();
    app = std::move(*made);
  }

  static Object json(std::string_view text) {
    auto parsed = parseJSON(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : emptyObject();
  }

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

  // Puts an object straight into a collection and saves, as another tool would.
  void put(Collection& collection, std::string_view objectJSON) {
    collection.append(json(objectJSON));
    ASSERT_TRUE(app->save().ok());
  }

  // The rows of a table in the database file: id -> stored data object.
  std::map<std::string, Object> rows(const std::string& table) const {
    std::map<std::string, Object> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(app->dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << app->dbPath();
      sqlite3_close(db);
      return out;
    }
    sqlite3_stmt* stmt = nullptr;
    std::string sql = "SELECT id, data FROM " + table;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      out[id] = json(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  sorrel::testing::TempDir dir;
  std::unique_ptr<App> app;
};

}  // namespace sorrel::action_testing
