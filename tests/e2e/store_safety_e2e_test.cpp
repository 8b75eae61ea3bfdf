// What a caller sends cannot make the workspace unreadable: values nested as
// deep as a request may carry are stored under the tools' own keys and read
// back by a restart and by a second process on the workspace; and a database
// whose tables have another layout is left untouched, the start ending with
// the reason.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>

#include "format/json_text.h"
#include "format/value.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/http_client.h"

namespace sorrel::testing {
namespace {

const char kWorkspaceDB[] = "workspaces/local-agent/sorrel.db";

// Requests may nest this deep as a whole; stored objects (and replies) more.
constexpr int kRequestDepth = kMaxJSONDepth;
constexpr int kReplyDepth = kMaxStoredDepth + 10;

// A tool's answer over either front end.
struct Reply {
  bool ok = false;
  Value result;
  std::string error;
};

// A running server that takes tool calls: `sorrel mcp` over its pipes, or
// `sorrel serve` over HTTP.
class Endpoint {
 public:
  Endpoint(const std::string& root, bool http) : http_(http) {
    if (!http_) {
      process_ =
          std::make_unique<Server>(std::vector<std::string>{"mcp", "-root", root}, actionsOff());
      return;
    }
    port_ = freePort();
    process_ =
        std::make_unique<Server>(std::vector<std::string>{"serve", "-root", root, "-addr",
                                                          "127.0.0.1:" + std::to_string(port_)},
                                 actionsOff());
    process_->readLine();
    EXPECT_TRUE(waitForPort(port_));
  }

  // Actions are off whatever the environment of the tests says.
  static std::map<std::string, std::string> actionsOff() {
    return {{"SORREL_ENABLE_ACTIONS", ""}, {"SORREL_ENABLE_LOCAL_ACTIONS", ""}};
  }

  Reply call(const std::string& tool, const std::string& arguments) {
    Reply reply;
    if (http_) {
      HttpResponse r = httpExchange(
          port_, requestText("POST", "/call", port_,
                             R"({"name":")" + tool + R"(","arguments":)" + arguments + "}"));
      if (r.status == 200) {
        auto parsed = parseJSON(r.body, kReplyDepth);
        reply.ok = parsed.ok();
        if (parsed.ok()) reply.result = std::move(*parsed);
      }
      reply.error = r.status == 200 ? "" : std::to_string(r.status) + " " + r.body;
      return reply;
    }
    std::string line = process_->call(tool, arguments);
    auto parsed = parseJSON(line, kReplyDepth);
    if (!parsed.ok() || !parsed->contains("result")) {
      reply.error = parsed.ok() && parsed->contains("error")
                        ? argString((*parsed)["error"], "message")
                        : "unreadable reply: " + line.substr(0, 200);
      return reply;
    }
    auto inner =
        parseJSON((*parsed)["result"]["content"][0]["text"].get<std::string>(), kReplyDepth);
    reply.ok = inner.ok();
    if (inner.ok()) reply.result = std::move(*inner);
    return reply;
  }

  int finish() { return process_->finish(); }
  int kill() { return process_->kill(SIGKILL); }

 private:
  bool http_;
  int port_ = 0;
  std::unique_ptr<Server> process_;
};

// Every table and view of a database file, its definition and its rows.
std::string dumpDatabase(const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  std::string dump;
  auto each = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      dump += "error: " + std::string(sqlite3_errmsg(db)) + "\n";
      return;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) row(stmt);
    sqlite3_finalize(stmt);
  };
  auto text = [](sqlite3_stmt* stmt, int column) {
    const unsigned char* t = sqlite3_column_text(stmt, column);
    return t == nullptr ? std::string("NULL") : std::string(reinterpret_cast<const char*>(t));
  };
  std::vector<std::string> tables;
  each("SELECT type, name, sql FROM sqlite_master ORDER BY type, name", [&](sqlite3_stmt* s) {
    dump += text(s, 0) + " " + text(s, 1) + ": " + text(s, 2) + "\n";
    if (text(s, 0) == "table" || text(s, 0) == "view") tables.push_back(text(s, 1));
  });
  for (const std::string& table : tables) {
    each("SELECT * FROM \"" + table + "\"", [&](sqlite3_stmt* s) {
      dump += table + ":";
      for (int i = 0; i < sqlite3_column_count(s); ++i) dump += " " + text(s, i);
      dump += "\n";
    });
  }
  sqlite3_close(db);
  return dump;
}

// An object nested `levels` deep: {"d":{"d":...{}}}.
std::string nestedObject(int levels) {
  std::string text;
  for (int i = 1; i < levels; ++i) text += R"({"d":)";
  text += "{}";
  text.append(static_cast<size_t>(levels - 1), '}');
  return text;
}

// A tool call whose arguments carry a nested value, with what it takes
// before and after, and where a read finds the value again.
struct NestingCase {
  std::string name;
  bool http;
  // Makes what the nested call works on; its result's "id" is handed on.
  std::string setupTool, setupArgs;
  // The call carrying the value, from that id and the value's text.
  std::string tool;
  std::function<std::string(const std::string& id, const std::string& value)> args;
  // How many levels of the request lie above the value.
  int levelsAbove;
  // Calls that follow the nested one (they must succeed).
  std::vector<std::pair<std::string, std::string>> then;
  // A read, and where in its result the value is found.
  std::string readTool;
  std::function<std::string(const std::string& id)> readArgs;
  std::function<Value(const Value& result)> found;
};

TEST(StoreSafety, ValuesNestedAsDeepAsARequestAllowsAreStoredAndReadBack) {
  auto record = [](const std::string&) { return std::string(R"({"id":"r1"})"); };
  auto correction = [](const std::string& id, const std::string& value) {
    return R"({"id":")" + id + R"(","reason":"deep","patch":)" + value + "}";
  };
  auto step = [](const std::string& id, const std::string& value) {
    return R"({"run_id":")" + id + R"(","label":"deep","payload":)" + value + "}";
  };
  auto inlineAction = [](const std::string&, const std::string& value) {
    return R"({"id":"cap1","title":"Deep","body":"b","actions":[{"id":"act1","type":"command",)"
           R"("command":"true","config":)" +
           value + "}]}";
  };
  const std::vector<std::pair<std::string, std::string>> runIt = {
      {"run_capability", R"({"id":"cap1","allow_draft_run":true})"}};
  auto firstRun = [](const std::string&) { return std::string("{}"); };
  auto stepPayload = [](const Value& runs) { return runs["runs"][0]["steps"][0]["payload"]; };
  auto failedAction = [](const Value& runs) {
    return runs["runs"][0]["output"]["steps"][0]["payload"]["action"]["config"];
  };
  auto patch = [](const Value& r) { return r["corrections"][0]["patch"]; };
  const char kRecord[] = R"({"id":"r1","title":"T","body":"B"})";
  const char kRun[] = R"({"capability_id":"c"})";
  // The request's own object, "params" and "arguments" over the pipes; the
  // body's object and "arguments" over HTTP.
  const std::vector<NestingCase> cases = {
      {"correct_record patch, stdio",
       false,
       "submit_record",
       kRecord,
       "correct_record",
       correction,
       3,
       {},
       "get_record",
       record,
       patch},
      {"correct_record patch, http",
       true,
       "submit_record",
       kRecord,
       "correct_record",
       correction,
       2,
       {},
       "get_record",
       record,
       patch},
      {"record_run_step payload, stdio",
       false,
       "start_capability_run",
       kRun,
       "record_run_step",
       step,
       3,
       {},
       "list_runs",
       firstRun,
       stepPayload},
      {"record_run_step payload, http",
       true,
       "start_capability_run",
       kRun,
       "record_run_step",
       step,
       2,
       {},
       "list_runs",
       firstRun,
       stepPayload},
      {"inline action of a capability run, stdio", false, "submit_record", kRecord,
       "draft_capability", inlineAction, 5, runIt, "list_runs", firstRun, failedAction},
      {"inline action of a capability run, http", true, "submit_record", kRecord,
       "draft_capability", inlineAction, 4, runIt, "list_runs", firstRun, failedAction},
  };
  for (const NestingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir / kWorkspaceDB;
    const int deepest = kRequestDepth - c.levelsAbove;
    const std::string value = nestedObject(deepest);
    const Value expected = *parseJSON(value, kReplyDepth);
    std::string id;
    {
      Endpoint server(dir.path(), c.http);
      Reply setup = server.call(c.setupTool, c.setupArgs);
      ASSERT_TRUE(setup.ok) << setup.error;
      id = argString(setup.result, "id");
      // A second process on the workspace, started before the nested write.
      Endpoint second(dir.path(), false);
      ASSERT_TRUE(second.call("runtime_status", "{}").ok);

      // One level more than a request may carry: refused, nothing written.
      std::string before = dumpDatabase(db);
      Reply tooDeep = server.call(c.tool, c.args(id, nestedObject(deepest + 1)));
      EXPECT_FALSE(tooDeep.ok);
      EXPECT_NE(tooDeep.error.find("exceeded max depth"), std::string::npos) << tooDeep.error;
      EXPECT_EQ(dumpDatabase(db), before);

      Reply stored = server.call(c.tool, c.args(id, value));
      ASSERT_TRUE(stored.ok) << stored.error;
      for (const auto& [tool, args] : c.then) {
        Reply after = server.call(tool, args);
        ASSERT_TRUE(after.ok) << tool << ": " << after.error;
      }
      for (Endpoint* reader : {&server, &second}) {
        Reply read = reader->call(c.readTool, c.readArgs(id));
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_EQ(c.found(read.result), expected);
      }
      // Both keep writing.
      EXPECT_TRUE(second.call("submit_record", R"({"id":"r2","title":"T","body":"B"})").ok);
      EXPECT_TRUE(server.call("get_record", R"({"id":"r2"})").ok);
      EXPECT_EQ(second.finish(), 0);
      server.kill();
    }
    EXPECT_EQ(integrityCheck(db), "ok");
    // A restart loads the workspace and serves it.
    Endpoint again(dir.path(), false);
    Reply read = again.call(c.readTool, c.readArgs(id));
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(c.found(read.result), expected);
    EXPECT_TRUE(again.call("submit_record", R"({"id":"r3","title":"T","body":"B"})").ok);
    for (const char* written : {"r2", "r3"}) {
      EXPECT_TRUE(again.call("get_record", R"({"id":")" + std::string(written) + "\"}").ok);
    }
    EXPECT_EQ(again.finish(), 0);
  }
}

// The item layout's columns, with `column` left out.
std::string itemColumnsWithout(const std::string& column) {
  std::string columns;
  for (const char* name : {"id", "workspace", "kind", "status", "title", "body", "scope", "risk",
                           "created_at", "updated_at", "data"}) {
    if (name == column) continue;
    columns += std::string(name) + " TEXT NOT NULL, ";
  }
  return columns;
}

TEST(StoreSafety, ATableOfAnotherLayoutStopsTheStartAndIsLeftAsItWas) {
  struct Case {
    std::string name;
    std::string table;
    std::vector<std::string> sql;
    std::string layout;
  };
  const std::vector<Case> cases = {
      {"records of another program",
       "records",
       {"CREATE TABLE records (id INTEGER PRIMARY KEY, name TEXT, payload BLOB)",
        "INSERT INTO records (name, payload) VALUES ('mine', x'00ff'), ('yours', NULL)"},
       "item"},
      {"capabilities keyed by id alone",
       "capabilities",
       {"CREATE TABLE capabilities (" + itemColumnsWithout("") + "PRIMARY KEY (id))",
        "INSERT INTO capabilities VALUES ('c1', 'local-agent', 'capability', 'draft', 't', 'b', "
        "'s', 'low', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '{\"id\":\"c1\"}')"},
       "item"},
      {"runs without a risk column",
       "runs",
       {"CREATE TABLE runs (" + itemColumnsWithout("risk") + "PRIMARY KEY (workspace, id))",
        "INSERT INTO runs VALUES ('u1', 'local-agent', 'run', 'active', 't', 'b', 's', "
        "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '{\"id\":\"u1\"}')"},
       "item"},
      {"artifacts with a required column of their own",
       "artifacts",
       {"CREATE TABLE artifacts (" + itemColumnsWithout("") +
        "owner TEXT NOT NULL, PRIMARY KEY (workspace, id))"},
       "item"},
      {"records as a view",
       "records",
       {"CREATE TABLE notes (id TEXT, data TEXT)", "INSERT INTO notes VALUES ('n1', '{}')",
        "CREATE VIEW records AS SELECT id, 'local-agent' AS workspace, data FROM notes"},
       "item"},
      {"metadata of another layout",
       "metadata",
       {"CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)",
        "INSERT INTO metadata VALUES ('state', 'theirs')"},
       "metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir / kWorkspaceDB;
    std::filesystem::create_directories(std::filesystem::path(db).parent_path());
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    for (const std::string& sql : c.sql) {
      ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sql << ": " << sqlite3_errmsg(handle);
    }
    sqlite3_close(handle);
    const std::string before = dumpDatabase(db);

    for (const char* command : {"mcp", "smoke"}) {
      Finished f =
          runSorrel({command, "-root", dir.path()}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                                    "\n");
      EXPECT_EQ(f.status, 1) << command;
      EXPECT_EQ(f.out, "") << command;
      std::string start =
          "sorrel: table " + c.table + " in " + db + " does not have the " + c.layout + " layout (";
      EXPECT_EQ(f.err.rfind(start, 0), 0u) << command << ": " << f.err;
      EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
      EXPECT_EQ(dumpDatabase(db), before) << command;
    }
  }
}

}  // namespace
}  // namespace sorrel::testing
