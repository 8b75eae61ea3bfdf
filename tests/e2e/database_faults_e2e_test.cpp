// Faults of a workspace in PostgreSQL, on the real server the test command
// starts: a server that cannot be reached at start, a connection cut by the
// server during a call, and a restart of the server in the middle of a
// stream of writes. A call may fail, saying why without a password; nothing
// acknowledged is lost; the next call connects again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "store/postgres.h"
#include "store/postgres_test_database.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/sharing_clients.h"

namespace sorrel::testing {
namespace {

std::string recordArgs(const std::string& id) {
  return R"({"id":")" + id + R"(","title":"title )" + id + R"(","body":"body )" + id + R"("})";
}

// Waits until `done` holds, asking at most every 5 ms for up to 10 s: the
// state waited for is the server's own (a backend waiting on a lock), which
// only asking shows.
bool waitFor(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class DatabaseFaults : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* admin = std::getenv("SORREL_TEST_ADMIN_DATABASE_URL");
    if (admin == nullptr || *admin == 0) GTEST_SKIP() << "SORREL_TEST_ADMIN_DATABASE_URL is unset";
    auto opened = PostgresConnection::open(admin);
    ASSERT_TRUE(opened.ok()) << opened.message();
    admin_ = std::move(*opened);
    auto db = connect();
    ASSERT_NE(db, nullptr);
    auto name = db->query("SELECT current_database()");
    ASSERT_TRUE(name.ok()) << name.message();
    database_ = std::string(name->text(0, 0));
  }

  // The server processes serving sorrel's connections to this test's
  // database; `waiting`: only those waiting for a lock.
  std::vector<int> sorrelBackends(bool waiting) {
    auto rows = admin_->query(
        "SELECT pid FROM pg_stat_activity WHERE datname = $1 AND application_name = 'sorrel' "
        "AND ($2::boolean IS FALSE OR wait_event_type = 'Lock')",
        {database_, waiting ? "true" : "false"});
    std::vector<int> pids;
    if (!rows.ok()) return pids;
    for (int row = 0; row < rows->rows(); ++row) {
      pids.push_back(static_cast<int>(rows->number(row, 0)));
    }
    return pids;
  }

  void terminate(int pid) {
    auto done = admin_->query("SELECT pg_terminate_backend($1)", {std::to_string(pid)});
    ASSERT_TRUE(done.ok()) << done.message();
  }

  // The password of the test role, which no message may show.
  std::string password() const {
    std::string server = testServerURL();
    size_t colon = server.find(':', server.find("//") + 2), at = server.find('@');
    return server.substr(colon + 1, at - colon - 1);
  }

  std::unique_ptr<PostgresConnection> admin_;
  std::string database_;
};

TEST(DatabaseStart, AnUnreachableServerStopsTheStartWithoutThePassword) {
  TempDir dir;
  std::string url = "postgresql://team:s3cret@/sorrel?host=" + dir / "no-server";
  for (const char* command : {"mcp", "serve", "smoke", "init"}) {
    Finished f = runSorrel({command, "-root", dir / "root", "-database", url});
    EXPECT_EQ(f.status, 1) << command;
    EXPECT_EQ(f.err, "sorrel: database: connection to server on socket \"" + dir.path() +
                         "/no-server/.s.PGSQL.5432\" failed: No such file or directory; Is the "
                         "server running locally and accepting connections on that socket?\n")
        << command;
    EXPECT_EQ(f.err.find("s3cret"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "root")) << command << " made the root";
  }
}

TEST_F(DatabaseFaults, AConnectionCutDuringACallFailsThatCallAndTheNextConnectsAgain) {
  TempDir root;
  MCPClient mcp(root.path(), {"-database", url()});
  ASSERT_TRUE(mcp.call("submit_record", recordArgs("before")).ok());

  // Another holder of the workspace's write lock keeps the call waiting
  // inside its transaction; the server then cuts its connection.
  auto holder = connect();
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(holder->begin().ok());
  ASSERT_TRUE(holder->query("SELECT sorrel_lock_workspace($1)", {"local-agent"}).ok());
  std::thread cutter([&] {
    std::vector<int> waiting;
    EXPECT_TRUE(waitFor([&] { return !(waiting = sorrelBackends(true)).empty(); }))
        << "the call never waited for the lock";
    for (int pid : waiting) terminate(pid);
  });
  auto cut = mcp.call("submit_record", recordArgs("cut"));
  cutter.join();
  ASSERT_TRUE(holder->rollback().ok());
  ASSERT_FALSE(cut.ok()) << "the call went through";
  EXPECT_EQ(cut.message().rfind("database connection lost: ", 0), 0u) << cut.message();
  EXPECT_EQ(cut.message().find(password()), std::string::npos) << cut.message();

  // The next call connects again; so does one after a cut while idle.
  ASSERT_TRUE(mcp.call("submit_record", recordArgs("after")).ok());
  for (int pid : sorrelBackends(false)) terminate(pid);
  auto idle = mcp.call("submit_record", recordArgs("after-idle"));
  ASSERT_TRUE(idle.ok()) << idle.message();

  TempDir other;
  MCPClient fresh(other.path(), {"-database", url()});
  for (const char* id : {"before", "after", "after-idle"}) {
    EXPECT_TRUE(fresh.call("get_record", R"({"id":")" + std::string(id) + R"("})").ok()) << id;
  }
  EXPECT_FALSE(fresh.call("get_record", R"({"id":"cut"})").ok()) << "the failed call stored";
  auto mine = view(mcp), theirs = view(fresh);
  ASSERT_TRUE(mine.ok() && theirs.ok());
  EXPECT_EQ(viewDifference(*mine, *theirs), "");
}

TEST_F(DatabaseFaults, AServerRestartAmidWritesLosesNothingAcknowledged) {
  const char* serverDir = std::getenv("SORREL_TEST_PG_DIR");
  if (serverDir == nullptr || *serverDir == 0) {
    GTEST_SKIP() << "SORREL_TEST_PG_DIR is unset: the server is not one this test may restart";
  }
  constexpr int kWriters = 2, kBeforeRestart = 30, kAfterRestart = 30, kMostWrites = 2000;
  std::list<TempDir> roots;
  std::vector<std::unique_ptr<MCPClient>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<MCPClient>(roots.emplace_back().path(),
                                                  std::vector<std::string>{"-database", url()}));
  }

  // Each writer writes one record after another until it has had enough
  // acknowledged after the restart. A write that fails while the server is
  // away waits for the restart to end, so the writer does not run through
  // its writes meanwhile; every write after it must succeed.
  std::atomic<int> acknowledged{0};
  std::mutex mutex;
  std::condition_variable restartEnded;
  bool restarted = false;
  std::vector<std::set<std::string>> acked(kWriters);
  std::vector<std::vector<std::string>> failures(kWriters), failuresAfter(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      int afterRestart = 0;
      for (int i = 0; i < kMostWrites && afterRestart < kAfterRestart; ++i) {
        bool restartDone;
        {
          std::lock_guard<std::mutex> lock(mutex);
          restartDone = restarted;
        }
        std::string id = "w" + std::to_string(w) + "_" + std::to_string(i);
        auto result = writers[w]->call("submit_record", recordArgs(id));
        if (result.ok()) {
          acked[w].insert(id);
          ++acknowledged;
          if (restartDone) ++afterRestart;
          continue;
        }
        (restartDone ? failuresAfter : failures)[w].push_back(result.message());
        std::unique_lock<std::mutex> lock(mutex);
        restartEnded.wait(lock, [&] { return restarted; });
      }
    });
  }
  ASSERT_TRUE(waitFor([&] { return acknowledged.load() >= kBeforeRestart; }));
  std::string restart =
      std::string(SORREL_SOURCE_DIR) + "/tests/pg/pg_server.sh restart '" + serverDir + "'";
  int status = std::system(restart.c_str());
  {
    std::lock_guard<std::mutex> lock(mutex);
    restarted = true;
  }
  restartEnded.notify_all();
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(status, 0) << restart;

  TempDir other;
  MCPClient fresh(other.path(), {"-database", url()});
  auto stored = view(fresh);
  ASSERT_TRUE(stored.ok()) << stored.message();
  size_t total = 0;
  for (int w = 0; w < kWriters; ++w) {
    total += acked[w].size();
    for (const std::string& id : acked[w]) {
      EXPECT_EQ(stored->count("records/" + id), 1u) << id << " was acknowledged and lost";
    }
    EXPECT_EQ(failuresAfter[w], std::vector<std::string>{}) << "writer " << w;
    EXPECT_GE(acked[w].size(), static_cast<size_t>(kAfterRestart)) << "writer " << w;
    for (const std::string& failure : failures[w]) {
      EXPECT_EQ(failure.rfind("database ", 0), 0u) << failure;
      EXPECT_EQ(failure.find(password()), std::string::npos) << failure;
    }
    // Each writer serves on, as a fresh start does.
    auto shown = view(*writers[w]);
    ASSERT_TRUE(shown.ok()) << shown.message();
    EXPECT_EQ(viewDifference(*shown, *stored), "") << "writer " << w;
  }
  std::printf("[ restart  ] %zu writes acknowledged and kept, %zu failed during the restart\n",
              total, failures[0].size() + failures[1].size());
}

}  // namespace
}  // namespace sorrel::testing
