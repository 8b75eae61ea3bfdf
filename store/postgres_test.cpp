// The libpq layer against a real PostgreSQL server (see postgres_test_database.h).
#include "store/postgres.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "store/connection_url.h"
#include "store/postgres_test_database.h"

namespace sorrel::testing {
namespace {

using PostgresLayer = PostgresTest;

// Ends the server process of a session from another, as a server restart or
// an administrator would.
void terminate(PostgresConnection& by, int pid) {
  // The 5000 makes the server wait up to five seconds for the session to be gone and answer true
  // only then, so the caller's next statement cannot race a session that is still ending. The
  // boolean comes back as the text "t".
  auto done = by.query("SELECT pg_terminate_backend($1::int, 5000)", {std::to_string(pid)});
  ASSERT_TRUE(done.ok()) << done.message();
  ASSERT_EQ(done->text(0, 0), "t");
}

TEST_F(PostgresLayer, BindsEveryValueAsItIs) {
  auto db = connect();
  ASSERT_TRUE(db);
  // The database belongs to this test alone, so each test can create its own table t without
  // meeting another's rows.
  ASSERT_TRUE(db->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL)").ok());
  std::string large(1 << 20, 'x');
  // Quotes, a backslash, a placeholder and SQL must come back as plain text, multi-byte characters
  // unchanged, and the empty string as a value: had it been sent as NULL, the NOT NULL column
  // would refuse it. The last value is 1 << 20 = 1048576 bytes long.
  const std::string values[] = {"it's \"quoted\" \\ $1 ; DROP TABLE t; --", "ß – 日本 😀", "",
                                large};
  for (size_t i = 0; i < std::size(values); ++i) {
    auto inserted =
        db->query("INSERT INTO t (k, v) VALUES ($1, $2)", {std::to_string(i), values[i]});
    ASSERT_TRUE(inserted.ok()) << inserted.message();
    EXPECT_EQ(inserted->changedRows(), 1);
  }
  for (size_t i = 0; i < std::size(values); ++i) {
    auto read = db->query("SELECT v, length(v) FROM t WHERE k = $1", {std::to_string(i)});
    ASSERT_TRUE(read.ok()) << read.message();
    ASSERT_EQ(read->rows(), 1);
    EXPECT_EQ(read->text(0, 0), values[i]);
  }
  // Four rows, with keys 0 to 3, came from the loop. The NULL column shows that a null can be told
  // from an empty text.
  auto count = db->query("SELECT count(*), NULL FROM t");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->number(0, 0), 4);
  EXPECT_TRUE(count->isNull(0, 1));

  // The explicit length 3 keeps the bytes after the NUL in the string. Text parameters reach libpq
  // as C strings, which would end at "a", so the value has to be refused rather than stored cut
  // short.
  auto nul = db->query("INSERT INTO t (k, v) VALUES ('n', $1)", {std::string("a\0b", 3)});
  EXPECT_FALSE(nul.ok());
  EXPECT_EQ(nul.message(), "cannot store a text holding a NUL character in PostgreSQL");

  // Key '0' is already taken by the first loop. SQLSTATE 23505 is a unique violation; outside a
  // transaction it costs only this statement, and the next success clears lastState().
  auto duplicate = db->query("INSERT INTO t (k, v) VALUES ('0', 'again')");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(db->lastState(), "23505");
  EXPECT_EQ(duplicate.message(), "duplicate key value violates unique constraint \"t_pkey\"");
  EXPECT_TRUE(db->query("SELECT 1").ok());
  EXPECT_EQ(db->lastState(), "");
}

TEST_F(PostgresLayer, ErrorsNameNoPassword) {
  // The server's socket directory, from the settings the test command gave.
  const std::string socketDir = [&] {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(serverURL().c_str(), &error);
    std::string host;
    // libpq ends the array with an entry whose keyword is null, and val is null for an option that
    // has no value. The host is copied out because PQconninfoFree releases the strings.
    for (PQconninfoOption* o = options; o && o->keyword; ++o) {
      if (std::string_view(o->keyword) == "host" && o->val) host = o->val;
    }
    PQconninfoFree(options);
    PQfreemem(error);
    return host;
  }();
  // The password stands in the user part, in a query parameter and in a quoted keyword value. Some
  // settings fail while being parsed (%zz is no hex escape, nosuch is no option), others only on
  // connecting. Where port and password are the same word, an error quoting the bad port would
  // give the password away.
  struct Case {
    std::string conninfo;
    std::string password;
  } cases[] = {
      {"postgresql://sorrel_test:Wr0ngPass@/sorrel_test?host=" + socketDir, "Wr0ngPass"},
      {"postgresql://sorrel_test@/sorrel_test?host=" + socketDir + "&password=Wr0ngPass",
       "Wr0ngPass"},
      {"host=" + socketDir + " user=sorrel_test dbname=sorrel_test password='wrong pass'",
       "wrong pass"},
      {"postgresql://sorrel_test:Bad%zzPass@/sorrel_test?host=" + socketDir, "Bad%zzPass"},
      {"postgresql://sorrel_test:Wr0ngPass@/sorrel_test?host=" + socketDir + "&port=notaport",
       "Wr0ngPass"},
      {"host=" + socketDir + " password=Wr0ngPass port=Wr0ngPass", "Wr0ngPass"},
      {"postgresql://sorrel_test:Wr0ngPass@/sorrel_test?host=" + socketDir + "&nosuch=1",
       "Wr0ngPass"},
      {"postgresql://sorrel_test:Wr0ngPass@/nosuchdb?host=/nonexistent/dir", "Wr0ngPass"},
  };
  for (const Case& c : cases) {
    auto opened = PostgresConnection::open(c.conninfo);
    ASSERT_FALSE(opened.ok()) << c.conninfo;
    EXPECT_FALSE(opened.message().empty());
    EXPECT_EQ(opened.message().find(c.password), std::string::npos) << opened.message();
    // libpq's own messages can span lines and end in a newline; the layer's must be a single line.
    EXPECT_EQ(opened.message().find('\n'), std::string::npos) << opened.message();
  }

  // The right password works; a wrong one is refused by the server's check.
  auto right = PostgresConnection::open(serverURL());
  ASSERT_TRUE(right.ok()) << right.message();
  // The first case has a valid user and database, so its failure comes from the server's password
  // check and not from parsing. The message may name the user, but not the password.
  auto wrong = PostgresConnection::open(cases[0].conninfo);
  EXPECT_NE(wrong.message().find("password authentication failed for user \"sorrel_test\""),
            std::string::npos)
      << wrong.message();

  // Settings built for a test's own database hold the password and lose it
  // when cleaned.
  auto built = withSettings(cases[0].conninfo, {{"dbname", "other"}});
  // The result is in keyword form whatever form went in: dbname='other' takes the place of the
  // URL's sorrel_test.
  ASSERT_TRUE(built.ok());
  EXPECT_NE(built->find("dbname='other'"), std::string::npos);
  EXPECT_NE(built->find("Wr0ngPass"), std::string::npos);
  EXPECT_EQ(removePassword(*built).find("Wr0ngPass"), std::string::npos);
  auto unreadable = withSettings("postgresql://u:Bad%zzPass@h/d", {});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.message().find("Bad%zzPass"), std::string::npos) << unreadable.message();
}

TEST_F(PostgresLayer, ALostConnectionFailsOneStatementAndTheNextReconnects) {
  auto db = connect();
  auto admin = connect();
  ASSERT_TRUE(db && admin);
  ASSERT_TRUE(db->exec("CREATE TABLE t (k TEXT PRIMARY KEY)").ok());
  ASSERT_TRUE(db->query("INSERT INTO t VALUES ($1)", {"a"}).ok());
  EXPECT_EQ(db->sessions(), 1);
  int pid = db->backendPid();

  terminate(*admin, pid);
  // Outside a transaction the statement that meets the loss is reported, not silently sent again.
  // SQLSTATE 08006 is a connection failure, and rfind from position 0 tests for a prefix.
  auto lost = db->query("SELECT count(*) FROM t");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.message().rfind("database connection lost: ", 0), 0u) << lost.message();
  EXPECT_EQ(db->lastState(), "08006");

  // The statement prepared in the old session is prepared anew.
  auto again = db->query("SELECT count(*) FROM t");
  ASSERT_TRUE(again.ok()) << again.message();
  // Row "a" was inserted outside a transaction, so it was committed at once and outlives its
  // session.
  EXPECT_EQ(again->number(0, 0), 1);
  EXPECT_EQ(db->sessions(), 2);
  EXPECT_NE(db->backendPid(), pid);

  // Lost while idle: beginning a transaction meets it and begins anew.
  terminate(*admin, db->backendPid());
  // Beginning can be repeated on a new session because no work of the transaction has been done
  // yet; the caller sees no error, only sessions() going from 2 to 3.
  ASSERT_TRUE(db->begin().ok());
  EXPECT_EQ(db->sessions(), 3);
  ASSERT_TRUE(db->query("INSERT INTO t VALUES ($1)", {"b"}).ok());
  ASSERT_TRUE(db->commit().ok());
}

TEST_F(PostgresLayer, ATransactionLostIsUndoneAndReported) {
  auto db = connect();
  auto admin = connect();
  ASSERT_TRUE(db && admin);
  ASSERT_TRUE(db->exec("CREATE TABLE t (k TEXT PRIMARY KEY)").ok());
  ASSERT_TRUE(db->begin().ok());
  ASSERT_TRUE(db->query("INSERT INTO t VALUES ($1)", {"lost"}).ok());
  terminate(*admin, db->backendPid());

  EXPECT_FALSE(db->query("INSERT INTO t VALUES ($1)", {"after"}).ok());
  // Nothing runs on a new connection as if it were the old transaction.
  auto inside = db->query("SELECT 1");
  // Until the caller commits or rolls back, statements are refused even though a new connection
  // could be made. Otherwise this one would run by itself, outside the transaction the caller
  // believes is open.
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.message(), "database connection lost: the transaction was undone");
  // Commit must fail, since the caller's row is gone, yet it also ends the transaction state, so
  // the count below can run on a new session.
  Status committed = db->commit();
  EXPECT_EQ(committed.message(), "database connection lost: the transaction was undone");
  EXPECT_FALSE(db->inTransaction());

  auto rows = db->query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows.ok()) << rows.message();
  EXPECT_EQ(rows->number(0, 0), 0);

  // Rolling back after the loss succeeds: the server undid it already.
  ASSERT_TRUE(db->begin().ok());
  terminate(*admin, db->backendPid());
  // This query is what meets the loss; the rollback then clears the lost state and the query after
  // it reconnects.
  EXPECT_FALSE(db->query("SELECT 1").ok());
  EXPECT_TRUE(db->rollback().ok());
  EXPECT_TRUE(db->query("SELECT 1").ok());
}

TEST_F(PostgresLayer, TransactionsCommitOrUndo) {
  auto db = connect();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (k TEXT PRIMARY KEY)").ok());
  {
    auto undone = PostgresTransaction::begin(*db);
    ASSERT_TRUE(undone.ok());
    ASSERT_TRUE(db->query("INSERT INTO t VALUES ('undone')").ok());
  }
  // Leaving the block without commit() rolled the transaction back through the destructor of
  // `undone`.
  EXPECT_FALSE(db->inTransaction());
  {
    auto kept = PostgresTransaction::begin(*db);
    ASSERT_TRUE(kept.ok());
    ASSERT_TRUE(db->query("INSERT INTO t VALUES ('kept')").ok());
    ASSERT_TRUE(kept->commit().ok());
  }
  {
    // A statement that failed ends the transaction: its commit says so.
    auto failed = PostgresTransaction::begin(*db);
    ASSERT_TRUE(failed.ok());
    ASSERT_TRUE(db->query("INSERT INTO t VALUES ('in failed')").ok());
    // The key 'kept' exists already, so the server aborts the transaction. PostgreSQL answers a
    // COMMIT in that state with a rollback and no error, which the layer has to turn into a
    // failure.
    EXPECT_FALSE(db->query("INSERT INTO t VALUES ('kept')").ok());
    Status s = failed->commit();
    EXPECT_EQ(s.message(), "commit: the transaction was undone after an earlier error");
  }
  auto rows = db->query("SELECT string_agg(k, ',' ORDER BY k) FROM t");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->text(0, 0), "kept");
}

TEST_F(PostgresLayer, APipelineRunsInOrderStopsAtAFailureAndSurvivesALostConnection) {
  auto db = connect();
  auto admin = connect();
  ASSERT_TRUE(db && admin);
  ASSERT_TRUE(db->exec("CREATE TABLE t (k TEXT PRIMARY KEY)").ok());
  // string_agg over no rows gives NULL, hence the coalesce. A failed query returns its message, so
  // it shows up in the comparison.
  auto keys = [&] {
    auto rows = db->query("SELECT coalesce(string_agg(k, ',' ORDER BY k), '') FROM t");
    return rows.ok() ? std::string(rows->text(0, 0)) : rows.message();
  };
  std::vector<PostgresResult> results;

  // Begun, run in order (each sees the one before), committed.
  ASSERT_TRUE(db->beginWith("", {{"INSERT INTO t VALUES ($1)", {"a"}},
                                 {"SELECT count(*) FROM t", {}}},
                            &results)
                  .ok());
  // One result for each statement given; the begin sent with them has none.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].number(0, 0), 1);
  ASSERT_TRUE(db->commitAfter({{"INSERT INTO t VALUES ($1)", {"b"}}}, &results).ok());
  EXPECT_FALSE(db->inTransaction());
  EXPECT_EQ(keys(), "a,b");

  // A failed statement skips the rest, and committing after it undoes the
  // transaction; the connection serves on.
  ASSERT_TRUE(db->begin().ok());
  Status s = db->commitAfter({{"INSERT INTO t VALUES ($1)", {"c"}},
                              {"INSERT INTO t VALUES ($1)", {"a"}},
                              {"INSERT INTO t VALUES ($1)", {"d"}}},
                             &results);
  EXPECT_EQ(s.message(), "duplicate key value violates unique constraint \"t_pkey\"");
  EXPECT_EQ(db->lastState(), "23505");
  // Only the insert of "c" has a result: "a" is a duplicate and "d" was skipped. "c" is undone
  // with the transaction, so the keys stay "a,b".
  EXPECT_EQ(results.size(), 1u);
  EXPECT_FALSE(db->inTransaction());
  EXPECT_EQ(keys(), "a,b");

  // A value PostgreSQL text cannot hold sends nothing.
  s = db->pipeline({{"INSERT INTO t VALUES ($1)", {"e"}},
                    {"INSERT INTO t VALUES ($1)", {std::string("x\0y", 3)}}},
                   &results);
  EXPECT_EQ(s.message(), "cannot store a text holding a NUL character in PostgreSQL");
  // The first statement was valid by itself, but "e" is absent: the values are checked before
  // anything is sent. The insert of "e" further down relies on that.
  EXPECT_EQ(keys(), "a,b");

  // Lost while idle: the pipeline that begins meets it and begins anew.
  terminate(*admin, db->backendPid());
  s = db->beginWith("", {{"INSERT INTO t VALUES ($1)", {"e"}}}, &results);
  ASSERT_TRUE(s.ok()) << s.message() << " " << db->lastState();
  ASSERT_TRUE(db->commitAfter({}, &results).ok());
  EXPECT_EQ(db->sessions(), 2);
  EXPECT_EQ(keys(), "a,b,e");

  // Lost inside a transaction: the pipeline fails, the transaction is gone,
  // and the next statement connects again.
  ASSERT_TRUE(db->begin().ok());
  ASSERT_TRUE(db->query("INSERT INTO t VALUES ($1)", {"lost"}).ok());
  terminate(*admin, db->backendPid());
  // Unlike a pipeline that begins a transaction, this one cannot start over on a new session: the
  // row "lost" went with the old one, and storing "f" alone would commit half the work.
  s = db->commitAfter({{"INSERT INTO t VALUES ($1)", {"f"}}}, &results);
  EXPECT_EQ(s.message().rfind("database connection lost", 0), 0u) << s.message();
  EXPECT_FALSE(db->inTransaction());
  EXPECT_EQ(keys(), "a,b,e");
  // The third session is opened by the query in keys(), so the count is checked after it.
  EXPECT_EQ(db->sessions(), 3);
}

}  // namespace
}  // namespace sorrel::testing
