// Tests of the tools over the real binary, run once for each engine that can
// hold a workspace: the SQLite file under the state root, and a PostgreSQL
// database of its own on the server the test command starts. The fixture
// hands the database to every child process through SORREL_DATABASE_URL, so
// a test starts its processes the same way on both; without a server the
// PostgreSQL runs are skipped, saying so.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sorrel::testing {

class TestDatabase;

enum class StoreEngine { kSQLite, kPostgres };

// "SQLite" or "PostgreSQL", for the tests' names.
std::string engineName(const ::testing::TestParamInfo<StoreEngine>& info);

class EngineTest : public ::testing::TestWithParam<StoreEngine> {
 protected:
  // The database is made here, before the members of a derived fixture start
  // their processes.
  EngineTest();
  ~EngineTest() override;
  void SetUp() override;

  bool onPostgres() const { return GetParam() == StoreEngine::kPostgres; }
  // The PostgreSQL database the processes use (password included); empty on SQLite.
  std::string databaseURL() const;

  // For a test that starts over in a loop with a new state root: on
  // PostgreSQL the database is made anew, empty, as the new root's file would be.
  void startOver();

  // Runs SQL on this test's PostgreSQL database, as psql would.
  void databaseSQL(const std::string& sql);

  // Every row `sql` answers on the database of `root`'s workspace (for
  // SQLite, its file), each value as text, `$1` bound to the workspace's
  // name. Empty when nothing is stored yet.
  std::vector<std::vector<std::string>> storedRows(
      const std::string& root, const std::string& sql,
      const std::string& workspace = "local-agent") const;
  // The identifiers stored in `table` for the workspace, in identifier order.
  std::vector<std::string> storedIDs(const std::string& root, const std::string& table,
                                     const std::string& workspace = "local-agent") const;
  // An ORDER BY expression for the rows of `table` (named t in the query) in
  // the order they were first written: SQLite's row numbers; PostgreSQL's
  // journal, which numbers writes in commit order.
  std::string writtenOrder(const std::string& table) const;
  // "ok" when the database is sound: SQLite's integrity check of the file;
  // PostgreSQL checks its own pages, so there it is "ok".
  std::string integrity(const std::string& root) const;

 private:
  std::unique_ptr<TestDatabase> database_;
  std::string error_;
};

}  // namespace sorrel::testing

// Runs every TEST_P of `suite` on both engines.
#define SORREL_ON_EVERY_ENGINE(suite)                                                    \
  INSTANTIATE_TEST_SUITE_P(Engines, suite,                                               \
                           ::testing::Values(::sorrel::testing::StoreEngine::kSQLite,    \
                                             ::sorrel::testing::StoreEngine::kPostgres), \
                           ::sorrel::testing::engineName)
