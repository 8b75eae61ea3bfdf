// Two Workspaces on one PostgreSQL database, as two processes on two
// machines serving one team workspace, where PostgreSQL differs from SQLite:
// the rows it refuses, and the location it shows. What every change does on
// both engines is in sharing_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "format/json_text.h"
#include "store/engine.h"
#include "store/postgres_test_database.h"
#include "store/workspace.h"
#include "testing/temp_dir.h"

namespace sorrel {
namespace {

using testing::TempDir;

// An object as the store writes it (every completed field present), so the
// writer's memory and the stored row hold the same text. Creation times rise
// with `n`, so the stored order is the order of `n`.
Object item(const std::string& id, int n, const std::string& title = "",
            const std::string& workspace = "team") {
  char created[32];
  std::snprintf(created, sizeof created, "2026-01-01T%02d:%02d:%02dZ", n / 3600 % 24, n / 60 % 60,
                n % 60);
  return {{"id", id},
          {"workspace", workspace},
          {"kind", "note"},
          {"status", "active"},
          {"scope", "workspace:" + workspace},
          {"created_at", created},
          {"updated_at", created},
          {"title", title.empty() ? "title of " + id : title}};
}

Status change(Workspace& app, const std::function<void(State&)>& edit) {
  Status s = app.beginCall(true);
  if (!s.ok()) return s;
  edit(app.state);
  s = app.save();
  app.endCall();
  return s;
}

void look(Workspace& app) {
  Status s = app.beginCall(false);
  EXPECT_TRUE(s.ok()) << s.message();
  app.endCall();
}

using Snapshot = std::map<std::string, std::vector<std::string>>;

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

class PostgresSharing : public testing::PostgresTest {
 protected:
  // A Workspace on this test's database; each has a state root of its own,
  // as processes on different machines have.
  std::unique_ptr<Workspace> open(const std::string& workspace = "team") {
    roots_.emplace_back();
    auto app = std::make_unique<Workspace>(roots_.back().path(), workspace);
    app->databaseURL = url();
    Status s = app->open();
    EXPECT_TRUE(s.ok()) << s.message();
    return s.ok() ? std::move(app) : nullptr;
  }

  Snapshot fresh() {
    auto app = open();
    return app ? snapshot(*app) : Snapshot{};
  }

  // SQL run by hand, as psql would.
  void hand(const std::string& sql) {
    auto db = connect();
    ASSERT_NE(db, nullptr);
    Status s = db->exec(sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }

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

 private:
  std::list<TempDir> roots_;
};

// A change that failed to save stays pending and is laid over the stored row
// only while nobody else changed it; the database refusing one row gives up
// only that change.
TEST_F(PostgresSharing, ARefusedRowGivesUpOnlyItsChange) {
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
      "WHERE workspace = 'team' AND id = 'r0'");
  Status conflict =
      change(*b, [](State& st) { ASSERT_TRUE(st.records.replace(0, item("taken", 0)).ok()); });
  EXPECT_FALSE(conflict.ok());
  look(*a);
  look(*b);
  // The row added by hand is another process's append: it comes last here,
  // where a fresh load puts it in stored order.
  expectSame(snapshot(*b), fresh(), false);
}

TEST_F(PostgresSharing, TheLocationHidesThePassword) {
  auto a = open();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->location().find("password"), std::string::npos) << a->location();
  EXPECT_NE(a->location().find("dbname"), std::string::npos) << a->location();
}

}  // namespace
}  // namespace sorrel
