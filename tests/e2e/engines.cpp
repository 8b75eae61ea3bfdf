/*
 * Gives one test body two engines by passing the choice through the environment: the constructor
 * clears the database variable and, for a PostgreSQL run, sets it to a new database's URL, which
 * child processes started later inherit. SetUp then turns a missing server into a skip and a
 * failed creation into a failure. The helpers that run SQL open a connection for each call, apart
 * from those of the processes under test, so they see only what was committed.
 */
#include "tests/e2e/engines.h"

#include <sqlite3.h>

#include <cstdlib>

#include "store/postgres.h"
#include "store/postgres_test_database.h"
#include "tests/e2e/harness.h"

namespace sorrel::testing {

namespace {

constexpr char kVariable[] = "SORREL_DATABASE_URL";

// A file that cannot be opened, or SQL that does not prepare, gives no rows rather than an error.
// SQLite reads `$1` as a parameter name and numbers it by first appearance, so index 1 fits the
// SQL written for PostgreSQL.
std::vector<std::vector<std::string>> fileRows(const std::string& dbPath, const std::string& sql,
                                               const std::string& parameter) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open usually still hands back a handle, which has to be closed.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string>& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
    }
  }
  // Must come before the close, which refuses while a statement is live; a null statement is
  // harmless here.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

}  // namespace

std::string engineName(const ::testing::TestParamInfo<StoreEngine>& info) {
  return info.param == StoreEngine::kSQLite ? "SQLite" : "PostgreSQL";
}

EngineTest::EngineTest() {
  // Whatever the test process was started with, the SQLite runs use the file.
  unsetenv(kVariable);
  // Leaves the database null; SetUp repeats these checks because a constructor cannot skip or use
  // a fatal assertion.
  if (!onPostgres() || testServerURL().empty()) return;
  database_ = TestDatabase::make(&error_);
  if (database_) setenv(kVariable, database_->url().c_str(), 1);
}

// Keeps the URL from reaching later tests in this process.
EngineTest::~EngineTest() { unsetenv(kVariable); }

void EngineTest::SetUp() {
  if (!onPostgres()) return;
  if (testServerURL().empty()) GTEST_SKIP() << kNoTestServer;
  ASSERT_NE(database_, nullptr) << error_;
}

std::string EngineTest::databaseURL() const { return database_ ? database_->url() : ""; }

void EngineTest::startOver() {
  if (!database_) return;
  Status s = database_->recreate();
  ASSERT_TRUE(s.ok()) << s.message();
}

void EngineTest::databaseSQL(const std::string& sql) {
  ASSERT_TRUE(onPostgres());
  auto db = PostgresConnection::open(databaseURL());
  ASSERT_TRUE(db.ok()) << db.message();
  Status s = (*db)->exec(sql);
  ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
}

std::vector<std::vector<std::string>> EngineTest::storedRows(const std::string& root,
                                                             const std::string& sql,
                                                             const std::string& workspace) const {
  if (!onPostgres()) {
    return fileRows(root + "/workspaces/" + workspace + "/sorrel.db", sql, workspace);
  }
  std::vector<std::vector<std::string>> out;
  auto db = PostgresConnection::open(databaseURL());
  if (!db.ok()) {
    ADD_FAILURE() << db.message();
    return out;
  }
  // Before the first start the tables do not exist: nothing is stored.
  auto rows = (*db)->query(sql, {workspace});
  // Any failed query ends here as no rows; only a failed connection is reported.
  if (!rows.ok()) return out;
  for (int row = 0; row < rows->rows(); ++row) {
    std::vector<std::string>& values = out.emplace_back();
    for (int column = 0; column < rows->columns(); ++column) {
      values.emplace_back(rows->text(row, column));
    }
  }
  return out;
}

std::vector<std::string> EngineTest::storedIDs(const std::string& root, const std::string& table,
                                               const std::string& workspace) const {
  std::vector<std::string> ids;
  for (auto& row : storedRows(root, "SELECT id FROM " + table + " WHERE workspace = $1 ORDER BY id",
                              workspace)) {
    ids.push_back(std::move(row.at(0)));
  }
  return ids;
}

// A row journaled at seq 4 and 9 sorts by 4, so later updates do not move it.
std::string EngineTest::writtenOrder(const std::string& table) const {
  if (!onPostgres()) return "t.rowid";
  return "(SELECT min(j.seq) FROM journal j WHERE j.workspace = t.workspace AND "
         "j.table_name = '" +
         table + "' AND j.row_id = t.id)";
}

std::string EngineTest::integrity(const std::string& root) const {
  if (onPostgres()) return "ok";
  return integrityCheck(root + "/workspaces/local-agent/sorrel.db");
}

}  // namespace sorrel::testing
