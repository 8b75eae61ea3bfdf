// Starting on a workspace in PostgreSQL, against the server the test command
// starts (tests/pg/pg_server.sh): a server that refuses stops the start with
// one line that holds no password.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "store/postgres.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"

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

}  // namespace
}  // namespace sorrel::testing
