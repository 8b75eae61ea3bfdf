// A workspace in PostgreSQL, against the server the test command starts
// (tests/pg/pg_server.sh): a server that refuses stops the start with one
// line that holds no password; one that answers serves the workspace to
// processes of different state roots, as on different machines, and none of
// their writes is lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <list>
#include <set>

#include "format/json_text.h"
#include "store/connection_url.h"
#include "store/postgres.h"
#include "store/postgres_test_database.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/http_client.h"

namespace sorrel::testing {
namespace {

TEST(Database, ARefusingServerStopsTheStartWithoutThePassword) {
  const char* server = std::getenv("SORREL_TEST_DATABASE_URL");
  if (server == nullptr || *server == 0) {
    GTEST_SKIP() << "no PostgreSQL server: SORREL_TEST_DATABASE_URL is unset (run the tests "
                    "with tests/pg/pg_server.sh run, as ./dev.sh test does)";
  }
  auto wrong = withSettings(server, {{"password", "Wr0ng pass"}});
  auto host = withSettings(server, {});
  ASSERT_TRUE(wrong.ok() && host.ok());
  // The socket directory, as the server's own message names it.
  std::string socketDir = host->substr(host->find("host='") + 6);
  socketDir = socketDir.substr(0, socketDir.find('\''));

  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{"mcp", "-root", dir.path(), "-database", *wrong}, {}},
      {{"serve", "-root", dir.path(), "-addr", "127.0.0.1:0"}, {{"SORREL_DATABASE_URL", *wrong}}},
      {{"init", "-root", dir.path()}, {{"SORREL_DATABASE_URL", *wrong}}},
  };
  for (const Case& c : cases) {
    Finished f = runSorrel(c.args, "", c.env);
    EXPECT_EQ(f.status, 1) << c.args[0];
    EXPECT_EQ(f.err, "sorrel: database: connection to server on socket \"" + socketDir +
                         "/.s.PGSQL.5432\" failed: FATAL: password authentication failed for "
                         "user \"sorrel_test\"\n")
        << c.args[0];
    EXPECT_EQ(f.out, "") << c.args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "workspaces")) << "nothing is created";
  EXPECT_FALSE(std::filesystem::exists(dir / "goose-sorrel-extension.yaml"));
}

// The tool result inside a JSON-RPC reply, or an error text.
Result<Value> toolResult(const std::string& reply) {
  auto parsed = parseJSON(reply);
  if (!parsed.ok()) return fail("not JSON: " + reply);
  if (!parsed->is_object() || !parsed->contains("result")) return fail("error reply: " + reply);
  return parseJSON((*parsed)["result"]["content"][0]["text"].get<std::string>());
}

std::string callLine(int requestID, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(requestID) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args + "}}";
}

// Sends a whole script at once and reads its replies while the other
// processes run theirs: they contend for the workspace lock. Gives the failures.
std::vector<std::string> runScript(Server& server, const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  server.send(all);
  std::vector<std::string> failures;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string reply = server.readLine();
    if (!toolResult(reply).ok()) failures.push_back(lines[i] + " -> " + reply);
  }
  return failures;
}

// Every record the process serves, by identifier, as its JSON text.
std::map<std::string, std::string> records(Server& server) {
  std::map<std::string, std::string> out;
  for (int offset = 0;;) {
    auto page = toolResult(server.call("retrieve_records",
                                       R"({"limit":200,"offset":)" + std::to_string(offset) + "}"));
    if (!page.ok()) {
      ADD_FAILURE() << page.message();
      return out;
    }
    const Value& items = (*page)["records"];
    for (const Value& item : items) out[argString(item, "id")] = toJSON(item);
    offset += static_cast<int>(items.size());
    if (items.size() < 200) return out;
  }
}

class TeamDatabase : public PostgresTest {};

TEST_F(TeamDatabase, ThreeServersOnOneDatabaseLoseNothing) {
  constexpr int kServers = 3, kWrites = 40;
  std::list<TempDir> roots;
  std::vector<std::unique_ptr<Server>> servers;
  for (int i = 0; i < kServers; ++i) {
    // Each its own state root, as on its own machine; the workspace is the
    // database's.
    servers.push_back(std::make_unique<Server>(std::vector<std::string>{
        "mcp", "-root", roots.emplace_back().path(), "-database", url(), "-workspace", "team"}));
  }
  Server& first = *servers[0];
  ASSERT_TRUE(toolResult(first.call("submit_record",
                                    R"({"id":"shared","kind":"note","title":"shared","body":"b"})"))
                  .ok());
  auto status = toolResult(first.call("runtime_status"));
  ASSERT_TRUE(status.ok()) << status.message();
  std::string shown = toJSON(*status);
  EXPECT_EQ(shown.find("password"), std::string::npos) << shown;
  EXPECT_NE(shown.find("dbname"), std::string::npos) << "names the database: " << shown;

  // At the same time: each writes records of its own, corrects them, and
  // corrects the one record they share, each with a key of its own.
  std::vector<std::future<std::vector<std::string>>> runs;
  for (int p = 0; p < kServers; ++p) {
    std::vector<std::string> lines;
    int request = 1000;
    for (int i = 0; i < kWrites; ++i) {
      std::string id = "p" + std::to_string(p) + "_" + std::to_string(i);
      lines.push_back(
          callLine(request++, "submit_record",
                   R"({"id":")" + id + R"(","kind":"note","title":"first","body":"b"})"));
      lines.push_back(callLine(request++, "correct_record",
                               R"({"id":")" + id + R"(","patch":{"title":"corrected"}})"));
      lines.push_back(callLine(request++, "correct_record",
                               R"({"id":"shared","patch":{")" + id + R"(":true}})"));
    }
    runs.push_back(std::async(std::launch::async, runScript, std::ref(*servers[p]), lines));
  }
  for (auto& run : runs) {
    std::vector<std::string> failures = run.get();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  }

  // Each process serves every write, and serves what a fresh start serves.
  Server later(
      {"mcp", "-root", roots.emplace_back().path(), "-database", url(), "-workspace", "team"});
  std::map<std::string, std::string> want = records(later);
  EXPECT_EQ(want.size(), 1u + kServers * kWrites);
  auto shared = parseJSON(want["shared"]);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ((*shared)["corrections"].size(), static_cast<size_t>(kServers * kWrites));
  for (int p = 0; p < kServers; ++p) {
    for (int i = 0; i < kWrites; ++i) {
      std::string id = "p" + std::to_string(p) + "_" + std::to_string(i);
      EXPECT_TRUE(shared->contains(id)) << id;
      auto own = parseJSON(want[id]);
      ASSERT_TRUE(own.ok()) << id;
      EXPECT_EQ(argString(*own, "title"), "corrected") << id;
    }
  }
  for (auto& server : servers) {
    EXPECT_EQ(records(*server), want);
    EXPECT_EQ(server->finish(), 0);
  }
  EXPECT_EQ(later.finish(), 0);
  for (const TempDir& root : roots) {
    EXPECT_FALSE(std::filesystem::exists(root / "workspaces")) << "no SQLite file is made";
  }
}

// What the gateway serves people (the browser's pages and the status the
// page shows) names the database without its password.
TEST_F(TeamDatabase, TheGatewayShowsNoPassword) {
  std::string password = serverURL().substr(serverURL().find(':', serverURL().find("//") + 2) + 1);
  password = password.substr(0, password.find('@'));
  ASSERT_FALSE(password.empty());
  TempDir dir;
  int port = freePort();
  Server gateway({"serve", "-root", dir.path(), "-database", url(), "-addr",
                  "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(gateway.readLine(),
            "sorrel local http listening on http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(waitForPort(port));
  for (const char* page : {"/ui/", "/ui/app.js"}) {
    HttpResponse r = httpExchange(port, requestText("GET", page, port));
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.body.find(password), std::string::npos) << page;
  }
  HttpResponse status = httpExchange(
      port, requestText("POST", "/call", port, R"({"name":"runtime_status","arguments":{}})"));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body.find(password), std::string::npos) << status.body;
  auto shown = parseJSON(status.body);
  ASSERT_TRUE(shown.ok()) << status.body;
  EXPECT_EQ(argString(*shown, "state_path"), removePassword(url()));
}

// The README's least rights: a role that may only read and write rows (and
// use the journal's sequence) serves a workspace whose tables another role made.
TEST_F(TeamDatabase, ARoleThatMayOnlyReadAndWriteRowsServes) {
  const char* admin = std::getenv("SORREL_TEST_ADMIN_DATABASE_URL");
  if (admin == nullptr || *admin == 0) GTEST_SKIP() << "SORREL_TEST_ADMIN_DATABASE_URL is unset";
  TempDir first, second;
  {
    // The owner's first start makes the tables.
    Server owner({"mcp", "-root", first.path(), "-database", url()});
    ASSERT_TRUE(
        toolResult(owner.call("submit_record", R"({"id":"r0","title":"t","body":"b"})")).ok());
    EXPECT_EQ(owner.finish(), 0);
  }
  auto db = connect();
  ASSERT_NE(db, nullptr);
  auto name = db->query("SELECT current_database()");
  ASSERT_TRUE(name.ok());
  std::string role = "sorrel_rows_" + std::to_string(getpid());
  auto server = PostgresConnection::open(admin);
  ASSERT_TRUE(server.ok()) << server.message();
  ASSERT_TRUE((*server)->exec("DROP ROLE IF EXISTS " + role).ok());
  ASSERT_TRUE((*server)->exec("CREATE ROLE " + role + " LOGIN PASSWORD 'rowsOnly1'").ok());
  for (const std::string& grant :
       {"GRANT CONNECT ON DATABASE " + std::string(name->text(0, 0)) + " TO " + role,
        "GRANT USAGE ON SCHEMA public TO " + role,
        "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO " + role,
        "GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO " + role}) {
    Status s = db->exec(grant);
    ASSERT_TRUE(s.ok()) << grant << ": " << s.message();
  }
  auto rowsOnly = withSettings(url(), {{"user", role}, {"password", "rowsOnly1"}});
  ASSERT_TRUE(rowsOnly.ok());
  {
    Server limited({"mcp", "-root", second.path(), "-database", *rowsOnly});
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
             {"get_record", R"({"id":"r0"})"},
             {"submit_record", R"({"id":"r1","title":"by the limited role","body":"b"})"},
             {"correct_record", R"({"id":"r0","reason":"r","patch":{"title":"corrected"}})"},
             {"supersede_record", R"({"id":"r1","successor":{"title":"next","body":"n"}})"}}) {
      auto result = toolResult(limited.call(tool, args));
      EXPECT_TRUE(result.ok()) << tool << ": " << result.message();
    }
    EXPECT_EQ(limited.finish(), 0);
  }
  Server owner({"mcp", "-root", first.path(), "-database", url()});
  auto corrected = toolResult(owner.call("get_record", R"({"id":"r0"})"));
  ASSERT_TRUE(corrected.ok()) << corrected.message();
  EXPECT_EQ(argString(*corrected, "title"), "corrected");
  EXPECT_EQ(records(owner).size(), 3u);
  EXPECT_EQ(owner.finish(), 0);
  // The role's rights go with it, in this database, before it can be dropped.
  auto inDatabase = withSettings(admin, {{"dbname", std::string(name->text(0, 0))}});
  ASSERT_TRUE(inDatabase.ok());
  auto cleaner = PostgresConnection::open(*inDatabase);
  ASSERT_TRUE(cleaner.ok()) << cleaner.message();
  EXPECT_TRUE((*cleaner)->exec("DROP OWNED BY " + role).ok());
  EXPECT_TRUE((*server)->exec("DROP ROLE " + role).ok());
}

}  // namespace
}  // namespace sorrel::testing
