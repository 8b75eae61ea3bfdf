// Workspaces on one database, as processes serving one workspace: what one
// commits, the other takes in (from the journal, or by reading every table
// when the journal cannot tell), and ends up where a fresh load would. The
// first tests run on PostgreSQL too; the others edit the SQLite file by hand.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "format/json_text.h"
#include "store/paths.h"
#include "store/postgres.h"
#include "store/postgres_test_database.h"
#include "store/sqlite_test_access.h"
#include "store/workspace.h"
#include "testing/temp_dir.h"

namespace sorrel {
namespace {

using testing::TempDir;

std::unique_ptr<Workspace> openApp(const std::string& root) {
  auto app = openWorkspace(root, "");
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.message());
  return app.ok() ? std::move(*app) : nullptr;
}

// One tool call that changes the workspace, as the server runs it.
Status change(Workspace& app, const std::function<void(State&)>& edit) {
  Status s = app.beginCall(true);
  if (!s.ok()) return s;
  edit(app.state);
  s = app.save();
  app.endCall();
  return s;
}

// One tool call that only reads: the Workspace takes in what others committed.
void look(Workspace& app) {
  Status s = app.beginCall(false);
  EXPECT_TRUE(s.ok()) << s.message();
  app.endCall();
}

// An object as the store writes it (every completed field present), so the
// writer's memory and the stored row hold the same text. Creation times rise
// with `n`, so the stored order is the order of `n`.
Object item(const std::string& id, int n, const std::string& title = "") {
  char created[32];
  std::snprintf(created, sizeof created, "2026-01-01T%02d:%02d:%02dZ", n / 3600 % 24, n / 60 % 60,
                n % 60);
  return {{"id", id},
          {"workspace", "local-agent"},
          {"kind", "note"},
          {"status", "active"},
          {"scope", "workspace:local-agent"},
          {"created_at", created},
          {"updated_at", created},
          {"title", title.empty() ? "title of " + id : title}};
}

using Snapshot = std::map<std::string, std::vector<std::string>>;

// Every stored collection's texts, in collection order.
Snapshot snapshot(Workspace& app) {
  Snapshot out;
  for (StoredCollection& one : storedCollections(app.state)) {
    std::vector<std::string>& texts = out[one.table];
    for (size_t i = 0; i < one.collection->size(); ++i) {
      texts.emplace_back(one.collection->text(i));
    }
  }
  return out;
}

// What a process starting now would hold.
Snapshot freshSnapshot(const std::string& root) {
  auto fresh = openApp(root);
  if (!fresh) return {};
  return snapshot(*fresh);
}

// Expects two snapshots to hold the same objects and, when `ordered`, in the
// same order. Objects another process added come after a process's own,
// where a fresh load puts every object in stored order.
void expectSame(Snapshot got, Snapshot want, bool ordered = true) {
  for (auto& [table, texts] : want) {
    std::vector<std::string>& mine = got[table];
    if (!ordered) {
      std::sort(mine.begin(), mine.end());
      std::sort(texts.begin(), texts.end());
    }
    if (mine == texts) continue;
    std::string shown = "\n got:";
    for (const std::string& text : mine) shown += "\n  " + text;
    shown += "\n want:";
    for (const std::string& text : texts) shown += "\n  " + text;
    ADD_FAILURE() << table << " differs" << shown;
  }
}

// Runs SQL on the file through a connection of its own, as sqlite3 would.
void handSQL(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

int64_t handCount(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(dbPath.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  int64_t n = stmt && sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

std::string title(const Collection& c, const std::string& id) {
  auto position = c.findID(id);
  return position ? argString(c.at(*position), "title") : "<none>";
}

// Workspaces sharing one database, as processes sharing one workspace: on
// one SQLite file under one state root, or on one PostgreSQL database, each
// with a state root of its own (as processes on several machines).
enum class On { kSQLite, kPostgreSQL };

class SharedOnEveryEngine : public ::testing::TestWithParam<On> {
 protected:
  void SetUp() override {
    if (GetParam() == On::kSQLite) return;
    if (testing::testServerURL().empty()) GTEST_SKIP() << testing::kNoTestServer;
    std::string error;
    database_ = testing::TestDatabase::make(&error);
    ASSERT_NE(database_, nullptr) << error;
  }

  std::unique_ptr<Workspace> open(const std::string& workspace = kDefaultWorkspace) {
    std::string root = dir_->path();
    if (database_) root = roots_.emplace_back().path();
    auto app = std::make_unique<Workspace>(root, workspace);
    if (database_) app->databaseURL = database_->url();
    Status s = app->open();
    EXPECT_TRUE(s.ok()) << s.message();
    return s.ok() ? std::move(app) : nullptr;
  }

  // What a process starting now would hold.
  Snapshot fresh() {
    auto app = open();
    return app ? snapshot(*app) : Snapshot{};
  }

  // SQL run by hand, as sqlite3 or psql would.
  void hand(const std::string& sql) {
    if (!database_) {
      handSQL(Workspace(dir_->path(), kDefaultWorkspace).dbPath(), sql);
      return;
    }
    auto db = PostgresConnection::open(database_->url());
    ASSERT_TRUE(db.ok()) << db.message();
    Status s = (*db)->exec(sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }

  // The first value a query by hand answers (PostgreSQL only).
  std::string handValue(const std::string& sql) {
    auto db = PostgresConnection::open(database_->url());
    EXPECT_TRUE(db.ok()) << db.message();
    if (!db.ok()) return "";
    auto rows = (*db)->query(sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.message();
    return rows.ok() && rows->rows() > 0 ? std::string(rows->text(0, 0)) : "<none>";
  }

  // Nothing stored any more, as with a new state root.
  void startOver() {
    if (database_) {
      // Quicker than a new database.
      hand(
          "DROP TABLE IF EXISTS records, artifacts, capabilities, capability_versions, runs, "
          "run_steps, relations, journal, metadata CASCADE");
    } else {
      dir_ = std::make_unique<TempDir>();
    }
  }

  // Records, artifacts and a capability, stored through `a`.
  void seed(Workspace& a) {
    ASSERT_TRUE(change(a, [](State& s) {
                  for (int i = 0; i < 3; ++i) {
                    ASSERT_TRUE(s.records.append(item("r" + std::to_string(i), i)).ok());
                  }
                  ASSERT_TRUE(s.artifacts.append(item("a0", 0)).ok());
                  ASSERT_TRUE(s.artifacts.append(item("a1", 1)).ok());
                  ASSERT_TRUE(s.capabilities.append(item("c0", 0)).ok());
                }).ok());
  }

  // Two processes on a store made anew: the first seeded it, the second
  // has looked since.
  struct Pair {
    std::unique_ptr<Workspace> a, b;
  };
  Pair seededPair() {
    startOver();
    Pair pair{open(), open()};
    if (pair.a && pair.b) {
      seed(*pair.a);
      look(*pair.b);
    }
    return pair;
  }

  // Another workspace whose rows share the database: on SQLite a name that
  // shares the file (its folder name is the same).
  std::string otherWorkspace() const { return database_ ? "other" : "Local Agent"; }

 private:
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  std::list<TempDir> roots_;
  std::unique_ptr<testing::TestDatabase> database_;
};

// Every kind of change one process makes reaches the other with the content a
// fresh load gives, in the order a fresh load gives.
TEST_P(SharedOnEveryEngine, EveryKindOfChangeReachesTheOtherProcess) {
  struct Case {
    const char* name;
    std::function<void(State&)> edit;
    std::function<void(Workspace& reader)> check;
    // Whether the reader keeps the order a fresh load gives.
    bool ordered = true;
    // Whether the change is made under another workspace's name.
    bool elsewhere = false;
    // SQL run by hand before the change, on the engine it is written for; a
    // case with hand SQL for one engine only is left out on the other.
    const char* sqlite = nullptr;
    const char* postgres = nullptr;
  };
  const Case cases[] = {
      {"append", [](State& s) { ASSERT_TRUE(s.records.append(item("r-new", 100)).ok()); },
       [](Workspace& b) { EXPECT_EQ(title(b.state.records, "r-new"), "title of r-new"); }},
      {"replace",
       [](State& s) { ASSERT_TRUE(s.records.replace(0, item("r0", 0, "changed")).ok()); },
       [](Workspace& b) { EXPECT_EQ(title(b.state.records, "r0"), "changed"); }},
      {"identifier change",
       [](State& s) { ASSERT_TRUE(s.records.replace(1, item("r1-renamed", 1)).ok()); },
       [](Workspace& b) {
         EXPECT_FALSE(b.state.records.findID("r1").has_value());
         EXPECT_EQ(b.state.records.findRow("r1-renamed"), std::optional<size_t>(1));
       }},
      {"supersession (two rows in one save)",
       [](State& s) {
         Object prior = item("r2", 2);
         prior["status"] = "superseded";
         prior["superseded_by"] = "r2-next";
         ASSERT_TRUE(s.records.replace(2, prior).ok());
         ASSERT_TRUE(s.records.append(item("r2-next", 101)).ok());
         Object cap = item("c0", 0);
         cap["status"] = "superseded";
         ASSERT_TRUE(s.capabilities.replace(0, cap).ok());
         ASSERT_TRUE(s.capabilities.append(item("c0-next", 102)).ok());
       },
       [](Workspace& b) {
         EXPECT_EQ(argString(b.state.records.at(2), "superseded_by"), "r2-next");
         EXPECT_TRUE(b.state.records.findID("r2-next").has_value());
         EXPECT_EQ(b.state.capabilities.size(), 2u);
       }},
      {"run with steps",
       [](State& s) {
         Object run = item("run-1", 103);
         run["steps"] = Value::array({Value{{"label", "one"}}, Value{{"label", "two"}}});
         ASSERT_TRUE(s.runs.append(run).ok());
       },
       [](Workspace& b) { EXPECT_EQ(b.state.runs.at(0)["steps"].size(), 2u); }},
      {"whole table, small",
       [](State& s) {
         std::vector<Object> all = {item("a0", 0, "kept, changed"), item("a-new", 104)};
         ASSERT_TRUE(s.artifacts.assign(all).ok());
       },
       [](Workspace& b) {
         ASSERT_EQ(b.state.artifacts.size(), 2u);
         EXPECT_EQ(title(b.state.artifacts, "a0"), "kept, changed");
         EXPECT_FALSE(b.state.artifacts.findID("a1").has_value());
       }},
      {"whole table, larger than the journal is read for",
       [](State& s) {
         std::vector<Object> all;
         for (int i = 0; i < 2500; ++i) all.push_back(item("bulk" + std::to_string(i), 200 + i));
         ASSERT_TRUE(s.records.assign(all).ok());
       },
       [](Workspace& b) {
         EXPECT_EQ(b.state.records.size(), 2500u);
         EXPECT_FALSE(b.state.records.findID("r0").has_value());
       }},
      {"another workspace's rows in the same database",
       [](State& s) { ASSERT_TRUE(s.records.append(item("elsewhere", 5)).ok()); },
       [](Workspace& b) { EXPECT_FALSE(b.state.records.findID("elsewhere").has_value()); }, true,
       true},
      // Hand edits of the SQLite file, and the journal cut or dropped there,
      // are the next test's.
      {"a row deleted by hand", nullptr,
       [](Workspace& b) { EXPECT_FALSE(b.state.records.findID("r1").has_value()); }, true, false,
       nullptr, "DELETE FROM records WHERE workspace = 'local-agent' AND id = 'r1'"},
      {"a row changed by hand", nullptr,
       [](Workspace& b) { EXPECT_EQ(title(b.state.records, "r0"), "by hand"); }, true, false,
       nullptr,
       "UPDATE records SET data = replace(data, 'title of r0', 'by hand') "
       "WHERE workspace = 'local-agent' AND id = 'r0'"},
      {"journal pruned past the reader",
       [](State& s) { ASSERT_TRUE(s.records.append(item("r-pruned", 100)).ok()); },
       [](Workspace& b) { EXPECT_TRUE(b.state.records.findID("r-pruned").has_value()); }, true,
       false, nullptr,
       // Every entry but the newest goes, and the marker says so, as pruning does.
       "DELETE FROM journal WHERE seq < (SELECT max(seq) FROM journal); "
       "INSERT INTO metadata VALUES ('local-agent', 'journal_pruned_through', "
       "(SELECT max(seq) - 1 FROM journal)::text, '')"},
      {"a writer without the journal, then one with it",
       [](State& s) { ASSERT_TRUE(s.artifacts.append(item("after-hand", 60)).ok()); },
       [](Workspace& b) {
         EXPECT_EQ(title(b.state.records, "r0"), "by hand");
         EXPECT_TRUE(b.state.artifacts.findID("after-hand").has_value());
       },
       true, false, nullptr,
       "DROP TRIGGER journal_records ON records; "
       "UPDATE records SET data = replace(data, 'title of r0', 'by hand') "
       "WHERE workspace = 'local-agent' AND id = 'r0'"},
  };
  bool postgres = GetParam() == On::kPostgreSQL;
  for (const Case& c : cases) {
    const char* sql = postgres ? c.postgres : c.sqlite;
    if (sql == nullptr && (c.sqlite != nullptr || c.postgres != nullptr)) continue;
    SCOPED_TRACE(c.name);
    auto [a, b] = seededPair();
    ASSERT_TRUE(a && b);
    expectSame(snapshot(*b), snapshot(*a));

    // Hand SQL first; a case with both then lets the writer save after it.
    if (sql != nullptr) hand(sql);
    if (c.edit) {
      std::unique_ptr<Workspace> other = c.elsewhere ? open(otherWorkspace()) : nullptr;
      ASSERT_TRUE(!c.elsewhere || other);
      Status s = change(other ? *other : *a, c.edit);
      ASSERT_TRUE(s.ok()) << s.message();
    }
    look(*b);
    look(*a);
    c.check(*b);
    expectSame(snapshot(*b), fresh(), c.ordered);
    expectSame(snapshot(*a), snapshot(*b), c.ordered);

    // And back: the reader's own change reaches the writer.
    ASSERT_TRUE(change(*b, [](State& st) {
                  ASSERT_TRUE(st.records.append(item("from-b", 9000)).ok());
                }).ok());
    look(*a);
    expectSame(snapshot(*a), fresh(), c.ordered);
  }
}

// Where PostgreSQL differs from SQLite: the rows it refuses, and the
// location it shows.
class SharedOnPostgreSQL : public SharedOnEveryEngine {};

// The database refusing one row gives up only that change; the others of the
// same save are stored.
TEST_P(SharedOnPostgreSQL, ARefusedRowGivesUpOnlyItsChange) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  seed(*a);
  // PostgreSQL text holds no NUL character: the row is refused, the other
  // change of the same save is stored.
  Status s = change(*a, [](State& st) {
    ASSERT_TRUE(st.records.append(item("fine", 10)).ok());
    ASSERT_TRUE(st.records.append(item("nul", 11, std::string("a\0b", 3))).ok());
  });
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("record cannot be stored: nul: "), std::string::npos) << s.message();
  look(*b);
  EXPECT_TRUE(b->state.records.findID("fine").has_value());
  EXPECT_FALSE(b->state.records.findID("nul").has_value());
  // Another process holding a row's identifier: the conflict is refused too.
  hand(
      "INSERT INTO records SELECT 'taken', workspace, kind, status, title, body, scope, risk, "
      "created_at, updated_at, replace(data, '\"r0\"', '\"taken\"') FROM records "
      "WHERE workspace = 'local-agent' AND id = 'r0'");
  Status conflict =
      change(*b, [](State& st) { ASSERT_TRUE(st.records.replace(0, item("taken", 0)).ok()); });
  EXPECT_FALSE(conflict.ok());
  look(*a);
  look(*b);
  // The row added by hand is another process's append: it comes last here,
  // where a fresh load puts it in stored order.
  expectSame(snapshot(*b), fresh(), false);
}

// Rows are sent in batches, the last with the commit, so the database
// refuses a row after its write returned: the refusal still names the
// object, gives up its change alone and keeps the rest of the save, whether
// the row went in an earlier batch or with the commit.
TEST_P(SharedOnPostgreSQL, ARowRefusedInALaterBatchGivesUpOnlyItsChange) {
  struct Case {
    const char* name;
    int before, after;  // records appended before and after the refused one
  };
  const Case cases[] = {{"with the commit", 1, 1}, {"in an earlier batch", 3, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = seededPair();
    ASSERT_TRUE(a && b);
    // Another process's row under the identifier a's save will use.
    hand(
        "INSERT INTO records SELECT 'taken', workspace, kind, status, title, body, scope, "
        "risk, created_at, updated_at, replace(data, '\"r0\"', '\"taken\"') FROM records "
        "WHERE workspace = 'local-agent' AND id = 'r0'");
    Status s = change(*b, [&](State& st) {
      for (int i = 0; i < c.before; ++i) {
        ASSERT_TRUE(st.records.append(item("before" + std::to_string(i), 20 + i)).ok());
      }
      ASSERT_TRUE(st.records.replace(1, item("taken", 1)).ok());
      for (int i = 0; i < c.after; ++i) {
        ASSERT_TRUE(st.records.append(item("after" + std::to_string(i), 200 + i)).ok());
      }
    });
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find("record cannot be stored: taken: "), std::string::npos)
        << s.message();
    look(*a);
    EXPECT_TRUE(a->state.records.findID("before0").has_value());
    EXPECT_TRUE(a->state.records.findID("after0").has_value());
    EXPECT_TRUE(a->state.records.findID("r1").has_value());
    EXPECT_EQ(a->state.records.size(), 4u + c.before + c.after);
    look(*b);
    expectSame(snapshot(*b), fresh(), false);
  }
}

// A save leaves the metadata row alone only when it already holds what the
// save would write: a row changed by hand meanwhile is written again.
TEST_P(SharedOnPostgreSQL, TheMetadataRowHoldsWhatTheLastSaveWrote) {
  auto a = open();
  ASSERT_TRUE(a);
  const std::string value =
      "SELECT value || ' ' || updated_at FROM metadata WHERE workspace = 'local-agent' AND "
      "key = 'state'";
  auto written = [&] {
    return "{\"updated_at\":\"" + a->state.updatedAt + "\",\"version\":\"0.2.0\"} " +
           a->state.updatedAt;
  };
  ASSERT_TRUE(
      change(*a, [](State& st) { ASSERT_TRUE(st.records.append(item("m1", 1)).ok()); }).ok());
  EXPECT_EQ(handValue(value), written());
  hand("UPDATE metadata SET value = 'by hand', updated_at = 'by hand' WHERE key = 'state'");
  ASSERT_TRUE(
      change(*a, [](State& st) { ASSERT_TRUE(st.records.append(item("m2", 2)).ok()); }).ok());
  EXPECT_EQ(handValue(value), written());
  hand("UPDATE metadata SET updated_at = 'by hand' WHERE key = 'state'");
  ASSERT_TRUE(
      change(*a, [](State& st) { ASSERT_TRUE(st.records.append(item("m3", 3)).ok()); }).ok());
  EXPECT_EQ(handValue(value), written());
}

TEST_P(SharedOnPostgreSQL, TheLocationHidesThePassword) {
  auto a = open();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->location().find("password"), std::string::npos) << a->location();
  EXPECT_NE(a->location().find("dbname"), std::string::npos) << a->location();
}

std::string engineName(const ::testing::TestParamInfo<On>& info) {
  return info.param == On::kSQLite ? "SQLite" : "PostgreSQL";
}

INSTANTIATE_TEST_SUITE_P(Engines, SharedOnEveryEngine,
                         ::testing::Values(On::kSQLite, On::kPostgreSQL), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, SharedOnPostgreSQL, ::testing::Values(On::kPostgreSQL),
                         engineName);

// When the journal cannot tell what changed, the reader reads every table;
// it keeps serving, loses nothing stored, and holds what a fresh load holds.
TEST(SharedWorkspace, WhenTheJournalCannotTellTheReaderReadsEverything) {
  struct Case {
    const char* name;
    // Disturbs the file (directly, or through the writer `a`).
    std::function<void(Workspace& a, const std::string& db)> disturb;
    // Undoes what a fresh load cannot read, when the case leaves such a row.
    std::function<void(const std::string& db)> repair;
  };
  const std::string dropTriggers =
      "DROP TRIGGER journal_records_insert; DROP TRIGGER journal_records_update; "
      "DROP TRIGGER journal_records_delete;";
  const Case cases[] = {
      {"journal pruned past the reader",
       [](Workspace& a, const std::string& db) {
         for (int i = 0; i < 3; ++i) {
           ASSERT_TRUE(change(a, [i](State& s) {
                         ASSERT_TRUE(s.records.append(item("p" + std::to_string(i), 50 + i)).ok());
                       }).ok());
         }
         handSQL(db, "DELETE FROM journal WHERE seq < (SELECT max(seq) FROM journal)");
       },
       nullptr},
      {"journal emptied",
       [](Workspace& a, const std::string& db) {
         ASSERT_TRUE(change(a, [](State& s) {
                       ASSERT_TRUE(s.records.replace(0, item("r0", 0, "changed")).ok());
                     }).ok());
         handSQL(db, "DELETE FROM journal");
       },
       nullptr},
      {"a writer without the journal",
       [&](Workspace&, const std::string& db) {
         handSQL(db, dropTriggers +
                         "UPDATE records SET data = replace(data, 'title of r0', 'by hand') "
                         "WHERE id = 'r0'; "
                         "INSERT INTO records SELECT 'hand', workspace, kind, status, title, body, "
                         "scope, risk, '2026-01-01T02:00:00Z', updated_at, "
                         "replace(replace(data, '\"r1\"', '\"hand\"'), '01:00:01', '02:00:00') "
                         "FROM records WHERE id = 'r1';");
       },
       nullptr},
      {"a writer without the journal, then one with it",
       [&](Workspace& a, const std::string& db) {
         handSQL(db, dropTriggers +
                         "UPDATE records SET data = replace(data, 'title of r0', 'by hand') "
                         "WHERE id = 'r0';");
         // The writer takes the hand edit in, restores the journal and writes.
         ASSERT_TRUE(change(a, [](State& s) {
                       ASSERT_TRUE(s.artifacts.append(item("after-hand", 60)).ok());
                     }).ok());
       },
       nullptr},
      {"a row deleted by hand",
       [](Workspace&, const std::string& db) {
         handSQL(db, "DELETE FROM records WHERE id = 'r1'");
       },
       nullptr},
      {"entries naming rows and tables that do not exist",
       [](Workspace&, const std::string& db) {
         handSQL(db,
                 "INSERT INTO journal (workspace, table_name, row_id, at) VALUES "
                 "('local-agent', 'records', 'ghost', 0), ('local-agent', 'nonsense', 'x', 0)");
       },
       nullptr},
      {"an unreadable row",
       [](Workspace&, const std::string& db) {
         handSQL(db, "UPDATE records SET data = '{not json' WHERE id = 'r2'");
       },
       [](const std::string& db) {
         handSQL(db,
                 "UPDATE records SET data = '{\"id\":\"r2\",\"title\":\"repaired\"}' "
                 "WHERE id = 'r2'");
       }},
      {"journal table dropped",
       [](Workspace&, const std::string& db) { handSQL(db, "DROP TABLE journal"); }, nullptr},
      {"journal table dropped, then a writer",
       [](Workspace& a, const std::string& db) {
         handSQL(db, "DROP TABLE journal");
         ASSERT_TRUE(change(a, [](State& s) {
                       ASSERT_TRUE(s.records.replace(0, item("r0", 0, "after drop")).ok());
                     }).ok());
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto a = openApp(dir.path());
    auto b = openApp(dir.path());
    const std::string db = a->dbPath();
    ASSERT_TRUE(change(*a, [](State& s) {
                  for (int i = 0; i < 3; ++i) {
                    ASSERT_TRUE(s.records.append(item("r" + std::to_string(i), i + 3600)).ok());
                  }
                  ASSERT_TRUE(s.capabilities.append(item("c0", 0)).ok());
                }).ok());
    look(*b);
    c.disturb(*a, db);
    if (::testing::Test::HasFatalFailure()) return;
    look(*b);
    look(*a);
    if (c.repair) {
      // The row stays stored; a start now would refuse it, the running
      // processes serve without it, and their saves leave it alone.
      EXPECT_FALSE(openWorkspace(dir.path(), "").ok());
      EXPECT_FALSE(b->state.records.findID("r2").has_value());
      ASSERT_TRUE(change(*b, [](State& s) {
                    ASSERT_TRUE(s.records.append(item("during", 7000)).ok());
                  }).ok());
      EXPECT_EQ(handCount(db, "SELECT count(*) FROM records WHERE id = 'r2'"), 1);
      c.repair(db);
      look(*b);
      look(*a);
    }
    // A row read back after it was unreadable is added at the end.
    bool ordered = c.repair == nullptr;
    expectSame(snapshot(*b), freshSnapshot(dir.path()), ordered);
    expectSame(snapshot(*a), snapshot(*b), ordered);

    // The journal works again: each takes in the other's next change.
    ASSERT_TRUE(change(*a, [](State& s) {
                  ASSERT_TRUE(s.records.append(item("after-a", 8000)).ok());
                }).ok());
    look(*b);
    EXPECT_TRUE(b->state.records.findID("after-a").has_value());
    ASSERT_TRUE(change(*b, [](State& s) {
                  ASSERT_TRUE(s.records.append(item("after-b", 8001)).ok());
                }).ok());
    look(*a);
    expectSame(snapshot(*a), freshSnapshot(dir.path()), ordered);
    expectSame(snapshot(*b), snapshot(*a), ordered);
    EXPECT_EQ(handCount(db,
                        "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND "
                        "name LIKE 'journal%'"),
              handCount(db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"));
    EXPECT_GE(handCount(db,
                        "SELECT count(*) FROM sqlite_master WHERE name = "
                        "'journal_records_update'"),
              1);
  }
}

// A change that failed to save stays pending. The next save lays it over the
// stored row only when no other process changed that row meanwhile; when one
// did, its acknowledged change stays and the pending one is dropped. The
// same holds whether the change arrives by the journal or by reading every
// table.
// Every table read again, with a row that cannot be read and a row stored
// after the others but created before them: the row is left out and the rest
// stand in the order of their creation.
TEST(SharedWorkspace, AReadOfEveryTablePutsRowsInOrderAroundAnUnreadableOne) {
  TempDir dir;
  auto a = openApp(dir.path());
  const std::string db = a->dbPath();
  ASSERT_TRUE(change(*a, [](State& s) {
                for (int i = 0; i < 4; ++i) {
                  ASSERT_TRUE(s.records.append(item("r" + std::to_string(i), i + 3600)).ok());
                }
              }).ok());
  handSQL(db,
          "DROP TRIGGER journal_records_insert; DROP TRIGGER journal_records_update; "
          "DROP TRIGGER journal_records_delete; "
          "UPDATE records SET data = '{not json' WHERE id = 'r1'; "
          "INSERT INTO records SELECT 'early', workspace, kind, status, title, body, scope, risk, "
          "'2026-01-01T00:00:00Z', updated_at, "
          "replace(replace(data, '\"r3\"', '\"early\"'), '01:00:03', '00:00:00') "
          "FROM records WHERE id = 'r3';");
  look(*a);
  std::string order;
  for (const Object& o : a->state.records) order += o["id"].get<std::string>() + " ";
  EXPECT_EQ(order, "early r0 r2 r3 ");
}

TEST(SharedWorkspace, APendingChangeNeverOverwritesAnAcknowledgedOne) {
  struct Case {
    const char* name;
    std::function<void(State&)> pending;        // a's change, whose save fails
    std::function<void(State&)> acknowledged;   // b's change, saved meanwhile
    std::map<std::string, std::string> stored;  // id -> title afterwards ("" = no row)
  };
  auto retitle = [](const char* id, int n, const char* text) {
    return [=](State& s) {
      ASSERT_TRUE(s.records.replace(*s.records.findID(id), item(id, n, text)).ok());
    };
  };
  auto rename = [](const char* from, int n, const char* to) {
    return [=](State& s) {
      ASSERT_TRUE(s.records.replace(*s.records.findID(from), item(to, n)).ok());
    };
  };
  auto add = [](const char* id, int n, const char* text) {
    return [=](State& s) { ASSERT_TRUE(s.records.append(item(id, n, text)).ok()); };
  };
  const Case cases[] = {
      {"same record changed by both",
       retitle("r1", 1, "from a"),
       retitle("r1", 1, "from b"),
       {{"r1", "from b"}, {"r2", "title of r2"}}},
      {"other record changed",
       retitle("r1", 1, "from a"),
       retitle("r2", 2, "from b"),
       {{"r1", "from a"}, {"r2", "from b"}}},
      {"same record written again unchanged",
       retitle("r1", 1, "from a"),
       [](State& s) {
         size_t position = *s.records.findID("r1");
         ASSERT_TRUE(s.records.replace(position, s.records.at(position)).ok());
       },
       {{"r1", "from a"}, {"r2", "title of r2"}}},
      {"same identifier added by both",
       add("r3", 3, "from a"),
       add("r3", 3, "from b"),
       {{"r1", "title of r1"}, {"r3", "from b"}}},
      {"different records added",
       add("r3", 3, "from a"),
       add("r4", 4, "from b"),
       {{"r3", "from a"}, {"r4", "from b"}}},
      {"renamed while the other changed it",
       rename("r1", 1, "x"),
       retitle("r1", 1, "from b"),
       {{"r1", "from b"}, {"x", ""}}},
      {"renamed to an identifier the other added",
       rename("r1", 1, "x"),
       add("x", 5, "from b"),
       {{"r1", "title of r1"}, {"x", "from b"}}},
      {"renamed, the other untouched",
       rename("r1", 1, "x"),
       retitle("r2", 2, "from b"),
       {{"r1", ""}, {"x", "title of x"}, {"r2", "from b"}}},
  };
  for (bool reload : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reload ? ", taken in by reading every table" : ""));
      TempDir dir;
      auto a = openApp(dir.path());
      auto b = openApp(dir.path());
      const std::string db = a->dbPath();
      ASSERT_TRUE(change(*a, [](State& s) {
                    ASSERT_TRUE(s.records.append(item("r1", 1)).ok());
                    ASSERT_TRUE(s.records.append(item("r2", 2)).ok());
                  }).ok());
      look(*b);

      // a's save fails: b holds the write lock. b then saves its own change.
      ASSERT_TRUE(b->beginCall(true).ok());
      sqlite3_busy_timeout(connectionOf(*a), 20);
      c.pending(a->state);
      EXPECT_FALSE(a->save().ok());
      c.acknowledged(b->state);
      ASSERT_TRUE(b->save().ok());
      b->endCall();
      if (reload) handSQL(db, "DELETE FROM journal");

      // a's next save succeeds and keeps b's change.
      sqlite3_busy_timeout(connectionOf(*a), 5000);
      Status s =
          change(*a, [](State& st) { ASSERT_TRUE(st.artifacts.append(item("next", 10)).ok()); });
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_TRUE(a->state.records.changed().empty());
      for (const auto& [id, expected] : c.stored) {
        EXPECT_EQ(handCount(db, "SELECT count(*) FROM records WHERE id = '" + id + "'"),
                  expected.empty() ? 0 : 1)
            << id;
        if (!expected.empty()) {
          EXPECT_EQ(title(a->state.records, id), expected) << id;
        }
      }
      // Reading every table puts a's pending objects after what it read.
      expectSame(snapshot(*a), freshSnapshot(dir.path()), !reload);
      look(*b);
      expectSame(snapshot(*b), snapshot(*a), false);
    }
  }
}

// Another process's rename is one change: the object keeps its position,
// however it was renamed (by a tool's save, or by hand with the journal's
// triggers), and whatever this process held pending for either identifier.
TEST(SharedWorkspace, ARenameByAnotherProcessKeepsItsPosition) {
  struct Case {
    const char* name;
    std::function<void(Workspace& a, const std::string& db)> rename;  // r1 becomes x
    std::function<void(State&)> pendingInB;  // a change of b's whose save fails first
  };
  auto renameInA = [](Workspace& a, const std::string&) {
    ASSERT_TRUE(change(a, [](State& s) {
                  ASSERT_TRUE(s.records.replace(1, item("x", 1, "renamed")).ok());
                }).ok());
  };
  const Case cases[] = {
      {"by a save", renameInA, nullptr},
      {"by hand",
       [](Workspace&, const std::string& db) {
         handSQL(db,
                 "UPDATE records SET id = 'x', data = replace(replace(data, '\"r1\"', '\"x\"'), "
                 "'title of r1', 'renamed') WHERE id = 'r1'");
       },
       nullptr},
      {"twice before the reader looked",
       [](Workspace& a, const std::string& db) {
         ASSERT_TRUE(change(a, [](State& s) {
                       ASSERT_TRUE(s.records.replace(1, item("mid", 1, "renamed")).ok());
                     }).ok());
         ASSERT_TRUE(change(a, [](State& s) {
                       ASSERT_TRUE(s.records.replace(1, item("x", 1, "renamed")).ok());
                     }).ok());
         // And by hand, there and back, in between another row's change.
         handSQL(db, "UPDATE records SET id = 'r2b' WHERE id = 'r2'");
         handSQL(db, "UPDATE records SET data = data WHERE id = 'r3'");
         handSQL(db, "UPDATE records SET id = 'r2' WHERE id = 'r2b'");
       },
       nullptr},
      {"after another row was deleted by hand",
       [](Workspace& a, const std::string& db) {
         // The deletion's entry comes right before the rename's two.
         handSQL(db, "DELETE FROM records WHERE id = 'r3'");
         ASSERT_TRUE(change(a, [](State& s) {
                       ASSERT_TRUE(s.records.replace(1, item("x", 1, "renamed")).ok());
                     }).ok());
       },
       nullptr},
      {"after it and the next row were renamed by hand",
       [](Workspace& a, const std::string& db) {
         // The journal reads r1, h1, r2, h2, h1, x: h1 is followed once by
         // another row's rename and once by its own.
         handSQL(db,
                 "UPDATE records SET id = 'h1', data = replace(data, '\"r1\"', '\"h1\"') "
                 "WHERE id = 'r1'");
         handSQL(db,
                 "UPDATE records SET id = 'h2', data = replace(data, '\"r2\"', '\"h2\"') "
                 "WHERE id = 'r2'");
         ASSERT_TRUE(change(a, [](State& s) {
                       ASSERT_TRUE(s.records.replace(1, item("x", 1, "renamed")).ok());
                     }).ok());
       },
       nullptr},
      {"by hand twice, a new object written between",
       [](Workspace& a, const std::string& db) {
         // The journal reads r1, h1, n, h1, x: h1 followed by n is not a
         // rename, h1's last entry followed by x is.
         handSQL(db,
                 "UPDATE records SET id = 'h1', data = replace(replace(data, '\"r1\"', "
                 "'\"h1\"'), 'title of r1', 'renamed') WHERE id = 'r1'");
         ASSERT_TRUE(
             change(a, [](State& s) { ASSERT_TRUE(s.records.append(item("n", 9)).ok()); }).ok());
         handSQL(db,
                 "UPDATE records SET id = 'x', data = replace(data, '\"h1\"', '\"x\"') "
                 "WHERE id = 'h1'");
       },
       nullptr},
      {"while the reader held a change of it", renameInA,
       [](State& s) { ASSERT_TRUE(s.records.replace(1, item("r1", 1, "from b")).ok()); }},
      {"while the reader held a new object under the new identifier", renameInA,
       [](State& s) { ASSERT_TRUE(s.records.append(item("x", 50, "from b")).ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto a = openApp(dir.path());
    auto b = openApp(dir.path());
    const std::string db = a->dbPath();
    ASSERT_TRUE(change(*a, [](State& s) {
                  for (int i = 0; i < 4; ++i) {
                    ASSERT_TRUE(s.records.append(item("r" + std::to_string(i), i)).ok());
                  }
                }).ok());
    look(*b);
    if (c.pendingInB) {
      // b's save fails while a holds the write lock; then a renames.
      ASSERT_TRUE(a->beginCall(true).ok());
      sqlite3_busy_timeout(connectionOf(*b), 20);
      c.pendingInB(b->state);
      EXPECT_FALSE(b->save().ok());
      sqlite3_busy_timeout(connectionOf(*b), 5000);
      a->endCall();
    }
    c.rename(*a, db);
    look(*b);
    look(*a);
    // The stored row wins over b's pending change; nothing is held twice.
    EXPECT_EQ(b->state.records.size(), a->state.records.size());
    EXPECT_EQ(b->state.records.findID("x"), std::optional<size_t>(1));
    EXPECT_EQ(title(b->state.records, "x"), "renamed");
    expectSame(snapshot(*b), freshSnapshot(dir.path()));
    expectSame(snapshot(*b), snapshot(*a));
  }
}

// A name whose JSON text is escaped (or that is not a text) is held beside
// the object's text; when another process empties it, the name no longer
// finds the object, here as in the writer and in a fresh start.
TEST(SharedWorkspace, AnEmptiedNameNoLongerFindsTheObject) {
  const Value names[] = {"a&b", "x<y", "p>q", "say \"hi\"", "back\\slash", 42, true};
  for (const Value& name : names) {
    SCOPED_TRACE(name.dump());
    TempDir dir;
    auto a = openApp(dir.path());
    auto b = openApp(dir.path());
    std::string text = argString({{"name", name}}, "name");
    ASSERT_TRUE(change(*a, [&](State& s) {
                  Object capability = item("c0", 0);
                  capability["name"] = name;
                  ASSERT_TRUE(s.capabilities.append(capability).ok());
                  ASSERT_TRUE(s.capabilities.append(item("c1", 1)).ok());
                }).ok());
    look(*b);
    EXPECT_EQ(b->state.capabilities.findName(text), std::optional<size_t>(0));
    ASSERT_TRUE(change(*a, [](State& s) {
                  Object capability = item("c0", 0);
                  capability["name"] = "";
                  ASSERT_TRUE(s.capabilities.replace(0, capability).ok());
                }).ok());
    look(*b);
    EXPECT_FALSE(a->state.capabilities.findName(text).has_value());
    EXPECT_FALSE(b->state.capabilities.findName(text).has_value());
    EXPECT_FALSE(openApp(dir.path())->state.capabilities.findName(text).has_value());
    EXPECT_EQ(b->state.capabilities.findID("c0"), std::optional<size_t>(0));
    expectSame(snapshot(*b), freshSnapshot(dir.path()));
  }
}

// A change whose save failed stays pending through a read of every table
// when no other process touched its row, also for an object this process
// saved without the fields saving fills in (workspace, scope).
TEST(SharedWorkspace, APendingChangeOutlivesAReadOfEveryTable) {
  TempDir dir;
  auto a = openApp(dir.path());
  const std::string db = a->dbPath();
  ASSERT_TRUE(change(*a, [](State& s) {
                Object run = {{"id", "run-1"},
                              {"title", "a run"},
                              {"steps", Value::array()},
                              {"created_at", "2026-01-01T00:00:00Z"},
                              {"updated_at", "2026-01-01T00:00:00Z"}};
                ASSERT_TRUE(s.runs.append(run).ok());
              }).ok());
  // The file may not grow: a's saves fail until the limit is lifted.
  auto pages = [&] { return handCount(db, "PRAGMA page_count"); };
  ASSERT_TRUE(execOn(*a, "PRAGMA max_page_count = " + std::to_string(pages())).ok());
  Status s = change(*a, [](State& st) {
    Object run = st.runs.at(0);
    run["steps"].push_back({{"label", "kept"}, {"payload", {{"blob", std::string(200000, 'x')}}}});
    ASSERT_TRUE(st.runs.replace(0, run).ok());
  });
  ASSERT_FALSE(s.ok());
  // Another connection changes the schema: a reads every table next time.
  handSQL(db, "CREATE TABLE unrelated (x); DROP TABLE unrelated;");
  look(*a);
  ASSERT_TRUE(execOn(*a, "PRAGMA max_page_count = 1000000").ok());
  ASSERT_TRUE(
      change(*a, [](State& st) { ASSERT_TRUE(st.records.append(item("next", 10)).ok()); }).ok());
  auto stored = openApp(dir.path());
  ASSERT_EQ(stored->state.runs.size(), 1u);
  const Value& steps = stored->state.runs.at(0)["steps"];
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["label"], "kept");
}

// A row given by hand the identifier another row is stored under, with the
// journal's update trigger dropped. The writer reads every table and changes
// the first object known by that identifier; the change cannot be stored
// under it (the other row holds it), so the call fails and says so. Its save,
// which restores the trigger and reads every table again, must not mistake
// the object for one renamed onto the other row and drop its change while
// reporting success.
TEST(SharedWorkspace, AChangeOfAnObjectGivenAnotherRowsIdentifierByHandIsNeverDroppedSilently) {
  TempDir dir;
  auto a = openApp(dir.path());
  const std::string db = a->dbPath();
  ASSERT_TRUE(change(*a, [](State& s) {
                ASSERT_TRUE(s.records.append(item("r0", 0)).ok());
                ASSERT_TRUE(s.records.append(item("r1", 1)).ok());
              }).ok());
  handSQL(db,
          "DROP TRIGGER journal_records_update; "
          "UPDATE records SET data = json_set(data, '$.id', 'r1') WHERE id = 'r0'");
  Status saved = change(*a, [](State& s) {
    auto position = s.records.findID("r1");
    ASSERT_TRUE(position.has_value());
    ASSERT_TRUE(s.records.replace(*position, item("r1", 0, "changed")).ok());
  });
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.message().find("record cannot be stored: r1"), std::string::npos)
      << saved.message();
  EXPECT_EQ(handCount(db, "SELECT count(*) FROM records WHERE data LIKE '%changed%'"), 0);
  expectSame(snapshot(*a), freshSnapshot(dir.path()));
}

// A change held since an earlier call's failed save, which the database then
// refuses outright (an object given by hand another row's identifier: its
// row cannot move onto that one), is given up by the next save, which stores
// the rest. Its caller was told when its own save failed; the later call
// fails only when it changed that object itself. Reporting the refusal as
// the later call's own failure would tell its caller that a change it stored
// was not made.
TEST(SharedWorkspace, AChangeRefusedOutrightFailsOnlyTheCallThatMadeIt) {
  struct Case {
    const char* name;
    // The hand edit leaves no journal entry: every table is read again, by
    // the later call and by its save, which restores the trigger.
    bool withoutJournal;
    // The later call changes the refused object again.
    bool changedAgain;
  };
  const Case cases[] = {
      {"held since an earlier call", false, false},
      {"held, every table read again", true, false},
      {"held and changed again by the later call", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto a = openApp(dir.path());
    const std::string db = a->dbPath();
    ASSERT_TRUE(change(*a, [](State& s) {
                  for (int i = 0; i < 3; ++i) {
                    ASSERT_TRUE(s.records.append(item("r" + std::to_string(i), i)).ok());
                  }
                }).ok());
    handSQL(db, std::string(c.withoutJournal ? "DROP TRIGGER journal_records_update; " : "") +
                    "UPDATE records SET data = json_set(data, '$.id', 'r1') WHERE id = 'r0'");
    // The earlier call's save fails on a file that may not grow (its large
    // object is written first): both its changes stay held.
    ASSERT_TRUE(
        execOn(*a, "PRAGMA max_page_count = " + std::to_string(handCount(db, "PRAGMA page_count")))
            .ok());
    Status earlier = change(*a, [](State& s) {
      Object big = item("big", 5);
      big["body"] = std::string(200000, 'x');
      ASSERT_TRUE(s.records.append(big).ok());
      // The first object known as r1 is the one stored under r0.
      auto position = s.records.findID("r1");
      ASSERT_TRUE(position.has_value());
      ASSERT_TRUE(s.records.replace(*position, item("r1", 0, "held")).ok());
    });
    ASSERT_FALSE(earlier.ok());
    ASSERT_TRUE(execOn(*a, "PRAGMA max_page_count = 1000000").ok());

    Status later = change(*a, [&](State& s) {
      auto position = s.records.findID("r2");
      ASSERT_TRUE(position.has_value());
      ASSERT_TRUE(s.records.replace(*position, item("r2", 2, "later")).ok());
      if (c.changedAgain) {
        position = s.records.findID("r1");
        ASSERT_TRUE(position.has_value());
        ASSERT_TRUE(s.records.replace(*position, item("r1", 0, "again")).ok());
      }
    });
    if (c.changedAgain) {
      ASSERT_FALSE(later.ok());
      EXPECT_NE(later.message().find("record cannot be stored: r1"), std::string::npos)
          << later.message();
    } else {
      EXPECT_TRUE(later.ok()) << later.message();
    }
    // Stored either way: the later call's change and the earlier call's
    // other change; the refused change nowhere.
    EXPECT_EQ(handCount(db, "SELECT count(*) FROM records WHERE id = 'r2' AND title = 'later'"), 1);
    EXPECT_EQ(handCount(db, "SELECT count(*) FROM records WHERE id = 'big'"), 1);
    EXPECT_EQ(handCount(db, "SELECT count(*) FROM records WHERE title IN ('held', 'again')"), 0);
    EXPECT_EQ(handCount(db, "SELECT count(*) FROM records"), 4);
    expectSame(snapshot(*a), freshSnapshot(dir.path()));
  }
}

// A save that restored the journal's dropped trigger and then failed undoes
// the restoring with it. When another process restores the trigger later,
// the schema comes back to the stamp the first process noted in its failed
// save, after a hand edit that left no journal entry: the first process
// still takes that edit in.
TEST(SharedWorkspace, AJournalRepairUndoneByAFailedSaveIsNotTakenAsSeen) {
  TempDir dir;
  auto a = openApp(dir.path());
  auto b = openApp(dir.path());
  const std::string db = a->dbPath();
  ASSERT_TRUE(change(*a, [](State& s) { ASSERT_TRUE(s.records.append(item("r0", 0)).ok()); }).ok());
  look(*b);
  handSQL(db, "DROP TRIGGER journal_records_update");
  // a's save restores the trigger, then fails: the file may grow by a few
  // pages only.
  ASSERT_TRUE(execOn(*a, "PRAGMA max_page_count = " +
                             std::to_string(handCount(db, "PRAGMA page_count") + 4))
                  .ok());
  Status s = change(*a, [](State& st) {
    Object big = item("big", 1);
    big["body"] = std::string(200000, 'x');
    ASSERT_TRUE(st.records.append(big).ok());
  });
  ASSERT_FALSE(s.ok());
  ASSERT_TRUE(execOn(*a, "PRAGMA max_page_count = 1000000").ok());
  handSQL(db, "UPDATE records SET data = replace(data, 'title of r0', 'by hand') WHERE id = 'r0'");
  ASSERT_TRUE(
      change(*b, [](State& st) { ASSERT_TRUE(st.records.append(item("r2", 2)).ok()); }).ok());
  look(*a);
  EXPECT_EQ(title(a->state.records, "r0"), "by hand");
}

}  // namespace
}  // namespace sorrel
