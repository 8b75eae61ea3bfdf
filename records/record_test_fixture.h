// A real workspace in a temporary root for the record tool tests, with calls
// by tool name through the registry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "protocol/tool_registry.h"
#include "store/app.h"
#include "store/json_text.h"
#include "tests/support/temp_dir.h"

namespace sorrel {

// The value of a JSON text written in a test.
inline Object jsonObject(std::string_view text) {
  auto parsed = parseJSON(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : emptyObject();
}

class RecordToolTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // (Re)builds the App on the same root, as a restarted server would.
  void open(bool actionsEnabled = false, bool compatTools = false) {
    app.reset();
    auto made = newApp(dir.path(), "", actionsEnabled, compatTools);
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

  // Puts an object straight into a collection and saves, as another tool would.
  void put(Collection& collection, std::string_view object) {
    collection.append(json(object));
    Status saved = app->save();
    ASSERT_TRUE(saved.ok()) << saved.message();
  }

  // Makes every later write of a record row fail until allowRecordWrites().
  void failRecordWrites() {
    Status s = app->db->exec(
        "CREATE TRIGGER refuse_records BEFORE INSERT ON records "
        "BEGIN SELECT RAISE(ABORT, 'records are refused'); END");
    ASSERT_TRUE(s.ok()) << s.message();
  }
  void allowRecordWrites() {
    Status s = app->db->exec("DROP TRIGGER refuse_records");
    ASSERT_TRUE(s.ok()) << s.message();
  }

  testing::TempDir dir;
  std::unique_ptr<App> app;
};

}  // namespace sorrel
