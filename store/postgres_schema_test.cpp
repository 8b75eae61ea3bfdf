// The PostgreSQL schema, its journal triggers, the workspace lock and the
// change check, against a real server (see postgres_test_database.h).
#include "store/postgres_schema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/postgres_test_database.h"
#include "store/workspace.h"

namespace sorrel::testing {
namespace {

using PostgresSchema = PostgresTest;

// Leaves out `seq` and `at`: the numbers start from the clock and may have holes, so a test can
// state only which row was journaled, and in what order.
struct Entry {
  std::string workspace, table, row;
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this by the argument's type and prints entries with it when a comparison of two
// vectors fails.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "(" << e.workspace << ", " << e.table << ", " << e.row << ")";
}

// The journal entries after `after`, in order; `after` moves to the last.
std::vector<Entry> entriesAfter(PostgresConnection& db, int64_t& after) {
  // The bound is strict, so passing the same `after` to the next call returns only what was
  // journaled in between. Starting from 0 reads the whole journal, as the identity starts at a
  // positive number.
  auto rows = db.query(
      "SELECT seq, workspace, table_name, row_id FROM journal WHERE seq > $1 "
      "ORDER BY seq",
      {std::to_string(after)});
  // EXPECT rather than ASSERT, because an ASSERT can't return out of a function that has a result.
  // The loop therefore tests `rows.ok()` itself before it touches the rows.
  EXPECT_TRUE(rows.ok()) << rows.message();
  std::vector<Entry> entries;
  for (int i = 0; rows.ok() && i < rows->rows(); ++i) {
    // Rows come in rising `seq`, so the last assignment leaves the highest number; with no rows
    // `after` keeps its value.
    after = rows->number(i, 0);
    entries.push_back({std::string(rows->text(i, 1)), std::string(rows->text(i, 2)),
                       std::string(rows->text(i, 3))});
  }
  return entries;
}

// Adds one row to a table of the item layout; metadata has other columns and can't be filled this
// way. Outside an open transaction the insert commits by itself, inside one it stands or falls
// with it. The table name is joined into the text because SQL takes no parameter in that place.
Status insertItem(PostgresConnection& db, const std::string& table, const std::string& workspace,
                  const std::string& id) {
  return db
      .query("INSERT INTO " + table +
                 " (id, workspace, kind, status, title, body, scope, risk, created_at, "
                 "updated_at, data) VALUES ($1, $2, 'k', 'active', 't', '', 's', 'low', "
                 "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '{}')",
             {id, workspace})
      .status();
}

// The catalog rows of everything the schema made, with the transaction that
// last wrote each: unchanged when nothing was created or replaced.
std::string catalog(PostgresConnection& db) {
  // `xmin` is the transaction that wrote a catalog row's present version. CREATE OR REPLACE writes
  // a new version even for an identical definition, so comparing names alone would miss a needless
  // replacement. The sort inside string_agg makes two snapshots comparable as plain strings.
  auto rows = db.query(
      "SELECT string_agg(what, ' ' ORDER BY what) FROM ("
      " SELECT 'rel:' || relname || ':' || xmin AS what FROM pg_class "
      "  WHERE relnamespace = 'public'::regnamespace"
      " UNION ALL SELECT 'trigger:' || tgname || ':' || xmin FROM pg_trigger WHERE NOT tgisinternal"
      " UNION ALL SELECT 'function:' || proname || ':' || xmin FROM pg_proc"
      "  WHERE proname LIKE 'sorrel\\_%') AS objects");
  EXPECT_TRUE(rows.ok()) << rows.message();
  return rows.ok() ? std::string(rows->text(0, 0)) : "";
}

// Waits until the session `pid` waits for a lock, as the server reports it.
bool waitsForLock(PostgresConnection& observer, int pid) {
  // `observer` must be another session than `pid`, which is stuck in its own statement while it
  // waits. A failed query and 30 seconds without a wait both give false, so a caller that asserts
  // the result stops instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto waiting = observer.query("SELECT count(*) FROM pg_locks WHERE pid = $1 AND NOT granted",
                                  {std::to_string(pid)});
    if (!waiting.ok()) return false;
    if (waiting->number(0, 0) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST_F(PostgresSchema, CreatesEveryTableOnceAndLeavesACompleteSchemaAlone) {
  auto a = connect(), b = connect();
  ASSERT_TRUE(a && b);
  // Read before the schema is made, since the new journal takes its first number from the same
  // clock at creation; the first entry is compared with this below.
  int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Two servers starting together on a new database.
  Status sa, sb;
  std::thread other([&] { sb = ensurePostgresSchema(*b); });
  sa = ensurePostgresSchema(*a);
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the whole process. The join also makes `sb` readable here.
  other.join();
  ASSERT_TRUE(sa.ok()) << sa.message();
  ASSERT_TRUE(sb.ok()) << sb.message();

  for (const std::string& table : allTables()) {
    auto columns = a->query(
        "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
        "information_schema.columns WHERE table_schema = current_schema() AND table_name = $1",
        {table});
    ASSERT_TRUE(columns.ok());
    EXPECT_EQ(columns->text(0, 0),
              table == "metadata" ? "workspace,key,value,updated_at"
                                  : "id,workspace,kind,status,title,body,scope,risk,created_at,"
                                    "updated_at,data")
        << table;
  }
  std::string made = catalog(*a);
  EXPECT_NE(made.find("rel:journal:"), std::string::npos);
  EXPECT_NE(made.find("trigger:journal_records:"), std::string::npos);
  // Step rows are journaled through their runs, so their table exists but must have no trigger.
  EXPECT_EQ(made.find("trigger:journal_run_steps:"), std::string::npos);

  ASSERT_TRUE(ensurePostgresSchema(*a).ok());
  ASSERT_TRUE(ensurePostgresSchema(*b).ok());
  EXPECT_EQ(catalog(*a), made) << "a complete schema is not written again";

  // A new journal numbers above anything an earlier one could have reached.
  ASSERT_TRUE(insertItem(*a, "records", "w", "r1").ok());
  auto first = journalEnd(*a, "w");
  ASSERT_TRUE(first.ok());
  EXPECT_GT(*first, before);
}

TEST_F(PostgresSchema, PutsBackWhatWasDroppedOrChanged) {
  auto db = connect();
  ASSERT_TRUE(db);
  ASSERT_TRUE(ensurePostgresSchema(*db).ok());
  // Each statement breaks something `inspect` notices in its own way: a missing trigger, a trigger
  // whose `tgenabled` is no longer 'O', a function whose body differs from the one installed, and
  // a missing table, which took its trigger along.
  ASSERT_TRUE(db->exec("DROP TRIGGER journal_artifacts ON artifacts; "
                       "ALTER TABLE records DISABLE TRIGGER journal_records; "
                       "CREATE OR REPLACE FUNCTION sorrel_lock_workspace(workspace_name text) "
                       "RETURNS void LANGUAGE sql AS 'SELECT NULL::void'; "
                       "DROP TABLE packages")
                  .ok());
  ASSERT_TRUE(ensurePostgresSchema(*db).ok());
  int64_t seen = 0;
  (void)entriesAfter(*db, seen);
  ASSERT_TRUE(insertItem(*db, "artifacts", "w", "a1").ok());
  ASSERT_TRUE(insertItem(*db, "records", "w", "r1").ok());
  ASSERT_TRUE(insertItem(*db, "packages", "w", "p1").ok());
  EXPECT_EQ(entriesAfter(*db, seen),
            (std::vector<Entry>{
                {"w", "artifacts", "a1"}, {"w", "records", "r1"}, {"w", "packages", "p1"}}));
  // The journal entries above would appear even with the emptied lock function, because the
  // trigger ignores what the call returns. Only the stored body shows that the function was put
  // back.
  auto body = db->query("SELECT prosrc FROM pg_proc WHERE proname = 'sorrel_lock_workspace'");
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->text(0, 0).find("pg_advisory_xact_lock"), std::string_view::npos);
}

TEST_F(PostgresSchema, RefusesTablesOfAnotherLayout) {
  // Each case fails another part of the layout check. The first lacks columns and has the key `id`
  // alone. The second has all the names but is a view, so its relkind isn't "r" and it has no
  // primary key. The third has the right columns and key, but its extra `origin` is NOT NULL
  // without a default, so the trigger's insert could not fill it.
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"CREATE TABLE records (id TEXT PRIMARY KEY, data TEXT)",
       "table records in the database does not have the item layout (the columns id, workspace, "
       "kind, status, title, body, scope, risk, created_at, updated_at and data, with the "
       "primary key workspace, id)"},
      {"CREATE VIEW metadata AS SELECT 'w' AS workspace, 'k' AS key, 'v' AS value, "
       "'t' AS updated_at",
       "table metadata in the database does not have the metadata layout (the columns "
       "workspace, key, value and updated_at, with the primary key workspace, key)"},
      {"CREATE TABLE journal (seq BIGINT PRIMARY KEY, workspace TEXT NOT NULL, "
       "table_name TEXT NOT NULL, row_id TEXT NOT NULL, at BIGINT NOT NULL, "
       "origin TEXT NOT NULL)",
       "table journal in the database does not have the journal layout (the columns seq, "
       "workspace, table_name, row_id and at, with the primary key seq)"},
  };
  for (const Case& c : cases) {
    auto db = connect();
    ASSERT_TRUE(db);
    // Clears the table or view of the case before, which would otherwise be refused first or clash
    // with the new one.
    ASSERT_TRUE(db->exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public").ok());
    ASSERT_TRUE(db->exec(c.sql).ok()) << c.sql;
    Status s = ensurePostgresSchema(*db);
    // An unexpected success compares as an empty string, so it fails here with the expected
    // message printed.
    EXPECT_EQ(s.ok() ? "" : s.message(), c.message);
    auto tables = db->query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
    ASSERT_TRUE(tables.ok());
    // The refused table itself is the one allowed; the view counts as none, since pg_tables lists
    // only tables.
    EXPECT_LE(tables->number(0, 0), 1) << "nothing is created beside a foreign table";
  }
}

TEST_F(PostgresSchema, TriggersJournalEveryWrite) {
  auto db = connect();
  ASSERT_TRUE(db);
  ASSERT_TRUE(ensurePostgresSchema(*db).ok());
  int64_t seen = 0;
  // The steps build on each other: row 'a' is inserted, changed, renamed to 'b', moved to
  // workspace 'v' and deleted there. A rename or move yields two entries, old place first, so that
  // readers of either key or workspace learn of it.
  struct Step {
    const char* sql;
    std::vector<Entry> entries;
  } steps[] = {
      {"INSERT INTO records (id, workspace, kind, status, title, body, scope, risk, created_at, "
       "updated_at, data) VALUES ('a', 'w', 'k', 's', 't', 'b', 'sc', 'low', 'c', 'u', '{}')",
       {{"w", "records", "a"}}},
      {"UPDATE records SET data = '{\"x\":1}' WHERE id = 'a'", {{"w", "records", "a"}}},
      {"UPDATE records SET id = 'b' WHERE id = 'a'",
       {{"w", "records", "a"}, {"w", "records", "b"}}},
      {"UPDATE records SET workspace = 'v' WHERE id = 'b'",
       {{"w", "records", "b"}, {"v", "records", "b"}}},
      {"DELETE FROM records WHERE id = 'b'", {{"v", "records", "b"}}},
      {"INSERT INTO metadata VALUES ('w', 'state', '{}', 'u')", {{"w", "metadata", "state"}}},
      {"UPDATE metadata SET value = '{\"v\":1}'", {{"w", "metadata", "state"}}},
      {"INSERT INTO run_steps (id, workspace, kind, status, title, body, scope, risk, "
       "created_at, updated_at, data) VALUES ('s', 'w', 'k', 's', 't', 'b', 'sc', 'low', 'c', "
       "'u', '{}')",
       {}},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(db->exec(step.sql).ok()) << step.sql;
    // `seen` moves past each step's entries, so a surplus entry is reported at the step that
    // caused it.
    EXPECT_EQ(entriesAfter(*db, seen), step.entries) << step.sql;
  }
  // Every table of a stored collection, the version snapshots and metadata;
  // not the step rows, nor the relations table that nothing writes.
  for (const std::string& table : allTables()) {
    // Its columns differ from the item layout, and the steps above have covered it.
    if (table == "metadata") continue;
    ASSERT_TRUE(insertItem(*db, table, "w", "id-" + table).ok()) << table;
    std::vector<Entry> expected;
    if (table != "run_steps" && table != "relations")
      expected.push_back({"w", table, "id-" + table});
    EXPECT_EQ(entriesAfter(*db, seen), expected) << table;
  }
  auto at = db->query("SELECT min(at), max(at), extract(epoch FROM now())::bigint FROM journal");
  ASSERT_TRUE(at.ok());
  // Both sides come from the server's clock, so the test machine's clock doesn't matter. The
  // trigger rounds down, which keeps the newest entry at or below the present second; an `at` in
  // milliseconds would break the upper bound.
  EXPECT_GE(at->number(0, 0), at->number(0, 2) - 3600);
  EXPECT_LE(at->number(0, 1), at->number(0, 2));
}

// Writers of one workspace take turns, whether they take the lock first (as
// this program does) or meet it in the journal's trigger (a hand edit); the
// journal numbers their rows in commit order. Other workspaces do not wait.
TEST_F(PostgresSchema, WritersOfOneWorkspaceTakeTurns) {
  for (bool explicitLock : {true, false}) {
    SCOPED_TRACE(explicitLock ? "lock taken first" : "lock met in the trigger");
    auto a = connect(), b = connect(), observer = connect();
    ASSERT_TRUE(a && b && observer);
    ASSERT_TRUE(ensurePostgresSchema(*a).ok());
    // Both rounds use the same database, and (workspace, id) is the primary key, so the second
    // round needs other ids. They also keep its final query from picking up the first round's
    // entries.
    std::string first = explicitLock ? "first" : "hand-first", second = first + "-second";

    ASSERT_TRUE(a->begin().ok());
    ASSERT_TRUE(lockWorkspace(*a, "w").ok());
    // The trigger asks for the lock this transaction already holds; an advisory lock is granted
    // again to its own session, so `a` doesn't block itself.
    ASSERT_TRUE(insertItem(*a, "records", "w", first).ok());

    // Read before the thread starts, as from then on the connection belongs to that thread until
    // the join.
    int bPid = b->backendPid();
    Status bDone;
    std::thread writer([&] {
      bDone = b->begin();
      // In the other round `b` goes straight to the insert and first meets the lock inside the
      // trigger.
      if (bDone.ok() && explicitLock) bDone = lockWorkspace(*b, "w");
      if (bDone.ok()) bDone = insertItem(*b, "records", "w", second);
      if (bDone.ok()) bDone = b->commit();
    });
    // Without this `a` could commit before `b` had asked for the lock, and the order checked at
    // the end would prove nothing. In the first round `b` gives up after the default 5000 ms,
    // which leaves ample room for the two waits of 100 ms below.
    ASSERT_TRUE(waitsForLock(*observer, bPid));

    // Another workspace is free; this one is busy for anyone else.
    ASSERT_TRUE(observer->begin().ok());
    EXPECT_TRUE(lockWorkspace(*observer, "v", std::chrono::milliseconds(100)).ok());
    Status busy = lockWorkspace(*observer, "w", std::chrono::milliseconds(100));
    EXPECT_EQ(busy.ok() ? "" : busy.message(),
              "workspace is busy: another process holds the write lock (canceling statement due "
              "to lock timeout)");
    // The timeout has aborted the transaction, so it must be rolled back before the session can
    // begin another.
    ASSERT_TRUE(observer->rollback().ok());
    // The same when the lock is asked for in the statements a write begins with.
    std::vector<PostgresResult> results;
    Status pipelined = observer->beginWith(
        "", {workspaceLockStatement("w", std::chrono::milliseconds(100))}, &results);
    ASSERT_FALSE(pipelined.ok());
    EXPECT_TRUE(results.empty());
    // workspaceLockFailure reads the connection's last error state, so it has to run before the
    // next statement on `observer`.
    EXPECT_EQ(workspaceLockFailure(*observer, pipelined).message(), busy.message());
    ASSERT_TRUE(observer->rollback().ok());

    ASSERT_TRUE(a->commit().ok());
    writer.join();
    ASSERT_TRUE(bDone.ok()) << bDone.message();
    auto order = a->query(
        "SELECT string_agg(row_id, ',' ORDER BY seq) FROM journal WHERE row_id IN ($1, $2)",
        {first, second});
    ASSERT_TRUE(order.ok());
    // `b` gets its number only after the trigger has the lock, thus after the commit of `a`:
    // "first,first-second" in the first round.
    EXPECT_EQ(order->text(0, 0), first + "," + second);
  }
}

TEST_F(PostgresSchema, TheChangeCheckSeesEveryCommitOfItsWorkspace) {
  auto reader = connect(), writer = connect(), admin = connect();
  ASSERT_TRUE(reader && writer && admin);
  ASSERT_TRUE(ensurePostgresSchema(*writer).ok());
  auto end = journalEnd(*reader, "w");
  ASSERT_TRUE(end.ok()) << end.message();
  EXPECT_EQ(*end, 0);

  ASSERT_TRUE(writer->begin().ok());
  ASSERT_TRUE(lockWorkspace(*writer, "w").ok());
  ASSERT_TRUE(insertItem(*writer, "records", "w", "r1").ok());
  // The read sees committed rows only, and it returns at once although the writer holds the
  // workspace lock.
  EXPECT_EQ(*journalEnd(*reader, "w"), 0) << "not before the commit";
  ASSERT_TRUE(writer->commit().ok());
  int64_t afterCommit = *journalEnd(*reader, "w");
  EXPECT_GT(afterCommit, 0);

  ASSERT_TRUE(insertItem(*writer, "records", "v", "r1").ok());
  // The entry for "v" has a higher number in the shared sequence, but the maximum is taken over
  // the rows of "w" alone.
  EXPECT_EQ(*journalEnd(*reader, "w"), afterCommit) << "another workspace's commit";
  ASSERT_TRUE(writer->begin().ok());
  ASSERT_TRUE(insertItem(*writer, "records", "w", "r2").ok());
  ASSERT_TRUE(writer->rollback().ok());
  // The rolled-back insert used up a number, yet no row carries it, so the maximum stays.
  EXPECT_EQ(*journalEnd(*reader, "w"), afterCommit) << "a rolled-back write";

  // A check on a connection lost while idle connects again.
  ASSERT_TRUE(admin
                  ->query("SELECT pg_terminate_backend($1::int, 5000)",
                          {std::to_string(reader->backendPid())})
                  .ok());
  ASSERT_TRUE(insertItem(*writer, "records", "w", "r3").ok());
  // The server was given up to 5000 ms to end the reader's session, so this call starts on a dead
  // connection. Asking again is allowed because no transaction was open to lose.
  auto again = journalEnd(*reader, "w");
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_GT(*again, afterCommit);
  // One session from connect() and one made by the check: the connection was renewed exactly once.
  EXPECT_EQ(reader->sessions(), 2);
}

}  // namespace
}  // namespace sorrel::testing
