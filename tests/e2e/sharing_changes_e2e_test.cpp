// What one process changes, another serving the same workspace shows as a
// fresh start would: every kind of change the tools make, a whole workspace
// imported by a process starting beside them, hand edits of the file that
// leave no journal to read, and changes that failed to save meeting changes
// another process saved.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/postgres.h"
#include "testing/temp_dir.h"
#include "tests/e2e/engines.h"
#include "tests/e2e/sharing_clients.h"

namespace sorrel::testing {
namespace {

class SharingChanges : public EngineTest {};

const char kWorkspaceDB[] = "workspaces/local-agent/sorrel.db";

std::string recordArgs(const std::string& id, const std::string& title) {
  return R"({"id":")" + id + R"(","title":")" + title + R"(","body":"body of )" + id + R"("})";
}

// Expects `client` to show what a process started now shows.
void expectFreshView(Client& client, const std::string& root, const std::string& who) {
  auto seen = view(client);
  ASSERT_TRUE(seen.ok()) << who << ": " << seen.message();
  MCPClient fresh(root);
  auto expected = view(fresh);
  ASSERT_TRUE(expected.ok()) << expected.message();
  EXPECT_EQ(viewDifference(*seen, *expected), "") << who << " differs from a fresh start";
}

// Runs SQL on the file through a connection of its own, as sqlite3 would.
void handSQL(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST_P(SharingChanges, EachKindOfChangeReachesTheOtherProcess) {
  TempDir dir;
  MCPClient a(dir.path());
  MCPClient b(dir.path());
  for (const char* id : {"r1", "r2", "r3"}) {
    ASSERT_TRUE(a.call("submit_record", recordArgs(id, std::string("first ") + id)).ok());
  }
  ASSERT_TRUE(a.call("draft_capability",
                     R"({"capability":{"id":"cap1","title":"Cap one","purpose":"testing"}})")
                  .ok());
  expectFreshView(b, dir.path(), "b at the start");

  struct Case {
    const char* name;
    const char* tool;
    std::string args;
    // What b must show afterwards.
    std::function<void(Client& b)> check;
  };
  auto field = [](const char* tool, const char* id, const char* key, const char* expected) {
    return [=](Client& b) {
      auto r = b.call(tool, R"({"id":")" + std::string(id) + R"("})");
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(argString(*r, key), expected) << toJSON(*r);
    };
  };
  const Case cases[] = {
      {"append", "submit_record", recordArgs("r4", "added"),
       field("get_record", "r4", "title", "added")},
      {"correction", "correct_record",
       R"({"id":"r1","reason":"typo","patch":{"title":"corrected"}})",
       field("get_record", "r1", "title", "corrected")},
      {"transition", "transition_record", R"({"id":"r2","status":"active","reason":"checked"})",
       field("get_record", "r2", "status", "active")},
      {"identifier change", "correct_record",
       R"({"id":"r3","reason":"rename","patch":{"id":"r3-renamed"}})",
       [&](Client& b) {
         field("get_record", "r3-renamed", "title", "first r3")(b);
         EXPECT_FALSE(b.call("get_record", R"({"id":"r3"})").ok());
       }},
      {"record supersession", "supersede_record",
       R"({"id":"r1","successor":{"id":"r1-next","title":"next","body":"successor"}})",
       [&](Client& b) {
         field("get_record", "r1", "superseded_by", "r1-next")(b);
         field("get_record", "r1-next", "title", "next")(b);
       }},
      {"capability draft", "draft_capability",
       R"({"capability":{"id":"cap2","title":"Cap two","purpose":"more"}})",
       field("get_capability", "cap2", "status", "draft")},
      {"capability refinement", "refine_capability",
       R"({"id":"cap1","patch":{"purpose":"refined"}})",
       field("get_capability", "cap1", "purpose", "refined")},
      {"capability promotion", "promote_capability", R"({"id":"cap2","reason":"works"})",
       field("get_capability", "cap2", "status", "active")},
      {"capability supersession", "supersede_capability",
       R"({"id":"cap1","successor":{"id":"cap1-next","title":"Cap one next","purpose":"p"}})",
       [&](Client& b) {
         field("get_capability", "cap1", "superseded_by", "cap1-next")(b);
         field("get_capability", "cap1-next", "status", "draft")(b);
       }},
      {"action", "create_action",
       R"({"id":"act1","name":"Act","type":"manual","instructions":"do it"})",
       field("get_action", "act1", "title", "Act")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = a.call(c.tool, c.args);
    ASSERT_TRUE(changed.ok()) << changed.message();
    c.check(b);
    expectFreshView(b, dir.path(), "b");
    auto seenByA = view(a), seenByB = view(b);
    ASSERT_TRUE(seenByA.ok() && seenByB.ok());
    EXPECT_EQ(viewDifference(*seenByB, *seenByA), "");
  }
}

// A process starting on an empty workspace imports its legacy state file as
// whole tables; the processes already serving it show the imported content.
TEST_P(SharingChanges, AWorkspaceImportedByAnotherProcessIsSeen) {
  for (int records : {3, 2500}) {
    SCOPED_TRACE(std::to_string(records) + " records imported");
    TempDir dir;
    startOver();
    MCPClient a(dir.path());
    GatewayClient g(dir.path());
    ASSERT_TRUE(
        a.call("create_action", R"({"id":"kept","name":"Kept","type":"manual","instructions":"x"})")
            .ok());
    ASSERT_TRUE(g.call("get_action", R"({"id":"kept"})").ok());

    Value state = {{"version", "0.1.0"}, {"records", Value::array()}};
    for (int i = 0; i < records; ++i) {
      std::string id = "imported_" + std::to_string(i);
      state["records"].push_back(Value{{"id", id}, {"title", "imported " + id}});
    }
    state["abilities"] = Value::array({Value{{"id", "old-cap"}, {"title", "Old"}}});
    state["actions"] = Value::array({Value{{"id", "from-file"}}});
    // A workspace in PostgreSQL has no directory of its own until a file is put there.
    std::filesystem::create_directories(dir / "workspaces/local-agent");
    std::ofstream(dir / "workspaces/local-agent/state.json") << toJSON(state);

    // The importer holds the objects as the file gave them; what was stored
    // is what a fresh start reads.
    {
      MCPClient importer(dir.path());
      ASSERT_EQ(importer.server().finish(), 0);
    }
    MCPClient fresh(dir.path());
    auto imported = view(fresh);
    ASSERT_TRUE(imported.ok()) << imported.message();
    EXPECT_EQ(imported->count("records/imported_" + std::to_string(records - 1)), 1u);
    EXPECT_EQ(imported->count("capabilities/old-cap"), 1u);
    EXPECT_EQ(imported->count("actions/kept"), 1u);
    EXPECT_EQ(imported->count("actions/from-file"), 0u) << "actions were not empty";
    for (Client* running : std::initializer_list<Client*>{&a, &g}) {
      auto seen = view(*running);
      ASSERT_TRUE(seen.ok()) << seen.message();
      EXPECT_EQ(viewDifference(*seen, *imported), "");
    }
    // They go on writing on top of it.
    ASSERT_TRUE(g.call("submit_record", recordArgs("after", "after the import")).ok());
    ASSERT_TRUE(a.call("get_record", R"({"id":"after"})").ok());
    expectFreshView(a, dir.path(), "a");
  }
}

// A change whose save failed stays pending in its process. When another
// process saves a change of the same object meanwhile, that acknowledged
// change stays and the pending one never lands; otherwise the pending change
// lands with the next save.
TEST_P(SharingChanges, AFailedChangeNeverOverwritesAnAcknowledgedOne) {
  struct Case {
    const char* name;
    const char* tool;  // a's change, whose save fails
    const char* args;
    const char* otherTool;  // b's change, acknowledged meanwhile
    const char* otherArgs;
    // Titles stored afterwards, by identifier ("" = no such record).
    std::map<std::string, std::string> stored;
  };
  const Case cases[] = {
      {"both correct the same record",
       "correct_record",
       R"({"id":"r1","reason":"a","patch":{"title":"from a"}})",
       "correct_record",
       R"({"id":"r1","reason":"b","patch":{"title":"from b"}})",
       {{"r1", "from b"}, {"r2", "title r2"}}},
      {"b corrects another record",
       "correct_record",
       R"({"id":"r1","reason":"a","patch":{"title":"from a"}})",
       "correct_record",
       R"({"id":"r2","reason":"b","patch":{"title":"from b"}})",
       {{"r1", "from a"}, {"r2", "from b"}}},
      {"a transitions, b corrects the same record",
       "transition_record",
       R"({"id":"r1","status":"active","reason":"a"})",
       "correct_record",
       R"({"id":"r1","reason":"b","patch":{"title":"from b"}})",
       {{"r1", "from b"}}},
      {"a renames, b adds a record under the new identifier",
       "correct_record",
       R"({"id":"r1","reason":"a","patch":{"id":"x"}})",
       "submit_record",
       R"({"id":"x","title":"from b","body":"b's record"})",
       {{"r1", "title r1"}, {"x", "from b"}}},
      {"a renames, b leaves it alone",
       "correct_record",
       R"({"id":"r1","reason":"a","patch":{"id":"x"}})",
       "correct_record",
       R"({"id":"r2","reason":"b","patch":{"title":"from b"}})",
       {{"r1", ""}, {"x", "title r1"}, {"r2", "from b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    startOver();
    // On PostgreSQL, a's connections carry a name of their own, by which a
    // trigger refuses a's writes while the fault lasts.
    std::vector<std::string> aFlags;
    if (onPostgres()) {
      auto named = withSettings(databaseURL(), {{"application_name", "sorrel_a"}});
      ASSERT_TRUE(named.ok()) << named.message();
      aFlags = {"-database", *named};
    }
    MCPClient a(dir.path(), aFlags);
    MCPClient b(dir.path());
    ASSERT_TRUE(a.call("submit_record", recordArgs("r1", "title r1")).ok());
    ASSERT_TRUE(a.call("submit_record", recordArgs("r2", "title r2")).ok());
    ASSERT_TRUE(b.call("get_record", R"({"id":"r1"})").ok());

    // a's saves fail: past the file-size limit, or refused by the trigger.
    if (onPostgres()) {
      databaseSQL(
          "CREATE FUNCTION refuse_a() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
          "IF current_setting('application_name') = 'sorrel_a' THEN "
          "RAISE EXCEPTION 'writes of a are refused'; END IF; RETURN NULL; END$$; "
          "CREATE TRIGGER refuse_a BEFORE INSERT OR UPDATE OR DELETE ON records "
          "FOR EACH STATEMENT EXECUTE FUNCTION refuse_a()");
    } else {
      ASSERT_TRUE(setFileSizeLimit(a.pid(), 0));
    }
    auto failed = a.call(c.tool, c.args);
    ASSERT_FALSE(failed.ok()) << "a's save went through";
    auto acknowledged = b.call(c.otherTool, c.otherArgs);
    ASSERT_TRUE(acknowledged.ok()) << acknowledged.message();
    if (onPostgres()) {
      databaseSQL("DROP TRIGGER refuse_a ON records; DROP FUNCTION refuse_a()");
    } else {
      ASSERT_TRUE(setFileSizeLimit(a.pid(), RLIM_INFINITY));
    }

    auto next = a.call("submit_record", recordArgs("next", "a's next write"));
    ASSERT_TRUE(next.ok()) << next.message();
    std::vector<std::string> ids = storedIDs(dir.path(), "records");
    for (const auto& [id, title] : c.stored) {
      EXPECT_EQ(std::count(ids.begin(), ids.end(), id), title.empty() ? 0 : 1) << id;
      if (title.empty()) continue;
      for (Client* client : std::initializer_list<Client*>{&a, &b}) {
        auto record = client->call("get_record", R"({"id":")" + id + R"("})");
        ASSERT_TRUE(record.ok()) << record.message();
        EXPECT_EQ(argString(*record, "title"), title) << id;
      }
    }
    // a's failed correction left no trace where b's stayed.
    auto r1 = b.call("get_record", R"({"id":"r1"})");
    if (r1.ok() && c.stored.at("r1") == "from b") {
      EXPECT_EQ(toJSON((*r1)["corrections"]).find("\"reason\":\"a\""), std::string::npos);
      EXPECT_EQ(toJSON((*r1)["transitions"]).find("\"reason\":\"a\""), std::string::npos);
    }
    expectFreshView(a, dir.path(), "a");
    expectFreshView(b, dir.path(), "b");
  }
}

// Edits of the file that the journal does not describe: a running process
// reads every table then, keeps serving, and shows what a fresh start shows.
TEST_P(SharingChanges, HandEditsOfTheFileAreTakenIn) {
  if (onPostgres()) {
    GTEST_SKIP() << "edits the SQLite file; hand edits in PostgreSQL are the store's tests";
  }
  const char* dropTriggers =
      "DROP TRIGGER journal_records_insert; DROP TRIGGER journal_records_update; "
      "DROP TRIGGER journal_records_delete; ";
  const char* handInsert =
      "INSERT INTO records SELECT 'hand', workspace, kind, status, 'by hand', body, scope, risk, "
      "created_at, updated_at, replace(replace(data, '\"r1\"', '\"hand\"'), 'title r1', "
      "'by hand') FROM records WHERE id = 'r1'; ";
  struct Case {
    const char* name;
    std::string sql;
    bool writeBetween;  // whether a writes after the edit, before b looks
  };
  const Case cases[] = {
      {"journal pruned past the reader", "DELETE FROM journal", true},
      {"a writer without the journal", std::string(dropTriggers) + handInsert, false},
      {"a writer without the journal, then one with it", std::string(dropTriggers) + handInsert,
       true},
      {"a record deleted by hand", "DELETE FROM records WHERE id = 'r2'", false},
      {"journal dropped", "DROP TABLE journal", false},
      {"journal dropped, then a writer", "DROP TABLE journal", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir / kWorkspaceDB;
    MCPClient a(dir.path());
    MCPClient b(dir.path());
    ASSERT_TRUE(a.call("submit_record", recordArgs("r1", "title r1")).ok());
    ASSERT_TRUE(a.call("submit_record", recordArgs("r2", "title r2")).ok());
    ASSERT_TRUE(b.call("get_record", R"({"id":"r2"})").ok());
    handSQL(db, c.sql);
    if (c.writeBetween) {
      ASSERT_TRUE(a.call("correct_record", R"({"id":"r1","patch":{"title":"between"}})").ok());
    }
    expectFreshView(b, dir.path(), "b");
    expectFreshView(a, dir.path(), "a");
    // Both go on writing and reading each other's writes.
    ASSERT_TRUE(b.call("submit_record", recordArgs("from-b", "b after the edit")).ok());
    ASSERT_TRUE(a.call("get_record", R"({"id":"from-b"})").ok());
    ASSERT_TRUE(a.call("submit_record", recordArgs("from-a", "a after the edit")).ok());
    ASSERT_TRUE(b.call("get_record", R"({"id":"from-a"})").ok());
    expectFreshView(b, dir.path(), "b");
    EXPECT_EQ(integrityCheck(db), "ok");
  }
}

// The tools that look at every object count and filter by what the store
// notes of each (kind, status, tags, body, successor) without reading it:
// those notes follow every change another process or a hand edit makes.
TEST(SharingChangesOnFile, WholeWorkspaceToolsFollowOtherProcesses) {
  TempDir dir;
  const std::string db = dir / kWorkspaceDB;
  MCPClient a(dir.path());
  MCPClient b(dir.path());
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"govern_workspace", "{}"},
      {"related_records", R"({"id":"r1"})"},
      {"related_records", R"({"id":"r2"})"},
      {"related_records", R"({"id":"r3"})"},
      {"search_artifacts", R"({"q":"body","limit":3})"},
      {"find_capabilities", "{}"},
      {"find_capabilities", R"({"q":"second"})"},
      {"get_capability", R"({"id":"r3"})"},
      {"sorrel.agent_bootstrap", R"({"task":"body"})"},
  };
  auto expectFreshAnswers = [&](const char* when) {
    MCPClient fresh(dir.path());
    for (const auto& [tool, args] : reads) {
      auto seen = b.call(tool, args);
      auto expected = fresh.call(tool, args);
      ASSERT_EQ(seen.ok(), expected.ok()) << when << ": " << tool << " " << args;
      if (seen.ok()) {
        EXPECT_EQ(toJSON(*seen), toJSON(*expected)) << when << ": " << tool << " " << args;
      }
    }
  };
  ASSERT_TRUE(a.call("submit_record", R"({"id":"r1","title":"one","body":"first body",)"
                                      R"("tags":["db","ops"]})")
                  .ok());
  ASSERT_TRUE(a.call("submit_record", R"({"id":"r2","title":"two","body":"second body",)"
                                      R"("tags":["ops"]})")
                  .ok());
  ASSERT_TRUE(a.call("submit_record", R"({"id":"r3","title":"three","body":"third body",)"
                                      R"("kind":"note","tags":["web"]})")
                  .ok());
  expectFreshAnswers("at the start");

  // Changes made by the other process through the tools.
  ASSERT_TRUE(a.call("correct_record", R"({"id":"r2","patch":{"tags":["web","a<b"]}})").ok());
  ASSERT_TRUE(a.call("supersede_record", R"({"id":"r1","successor_id":"r3"})").ok());
  expectFreshAnswers("after the tools' changes");

  // Hand edits: a kind, a status and a body changed, tags of other shapes.
  handSQL(db,
          "UPDATE records SET data = json_set(data, '$.kind', 'Capability', '$.status', 'draft', "
          "'$.body', '', '$.tags', json('[7,\"ops\"]')) WHERE id = 'r3'; "
          "UPDATE records SET data = json_set(data, '$.tags', 'db', '$.body', json('null'), "
          "'$.summary', 'kept short') WHERE id = 'r2'; "
          "UPDATE records SET data = json_remove(data, '$.body') WHERE id = 'r1';");
  expectFreshAnswers("after hand edits");
}

SORREL_ON_EVERY_ENGINE(SharingChanges);

}  // namespace
}  // namespace sorrel::testing
