// For tests: a PostgreSQL database of its own for each test, on the server
// the test command starts (tests/pg/pg_server.sh), made empty and dropped
// when the test ends. Without that server (SORREL_TEST_DATABASE_URL unset)
// the tests that need it are skipped, saying so.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "store/postgres.h"

namespace sorrel::testing {

inline constexpr char kNoTestServer[] =
    "no PostgreSQL server: SORREL_TEST_DATABASE_URL is unset (run the tests with "
    "tests/pg/pg_server.sh run, as ./dev.sh test does)";

// The test server's URL for the test role, or empty when none was given.
inline std::string testServerURL() {
  const char* server = std::getenv("SORREL_TEST_DATABASE_URL");
  return server == nullptr ? "" : server;
}

// A database of its own on the test server, dropped (whoever is still
// connected) when this ends.
class TestDatabase {
 public:
  // Fails, with the reason in `error`, when there is no server or it refuses.
  static std::unique_ptr<TestDatabase> make(std::string* error) {
    std::string server = testServerURL();
    if (server.empty()) {
      *error = kNoTestServer;
      return nullptr;
    }
    static std::atomic<int> counter{0};
    std::string name = "sorrel_t_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    auto owner = PostgresConnection::open(server);
    if (!owner.ok()) {
      *error = owner.message();
      return nullptr;
    }
    // The test role may create databases; a leftover of a crashed run goes first.
    Status s = (*owner)->exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    if (s.ok()) s = (*owner)->exec("CREATE DATABASE " + name);
    auto url = withSettings(server, {{"dbname", name}});
    if (s.ok() && !url.ok()) s = url.status();
    if (!s.ok()) {
      *error = s.message();
      return nullptr;
    }
    return std::unique_ptr<TestDatabase>(new TestDatabase(server, name, *url, std::move(*owner)));
  }

  // Drops the database and makes it again, empty (for a test that starts
  // over in a loop, as it would with a new state root).
  Status recreate() {
    Status s = owner_->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    return s.ok() ? owner_->exec("CREATE DATABASE " + name_) : s;
  }

  ~TestDatabase() { (void)owner_->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }

  // The connection settings of this database, password included.
  const std::string& url() const { return url_; }
  // The server's test role on its own database, as the test command gave it.
  const std::string& serverURL() const { return serverURL_; }

 private:
  TestDatabase(std::string serverURL, std::string name, std::string url,
               std::unique_ptr<PostgresConnection> owner)
      : serverURL_(std::move(serverURL)),
        name_(std::move(name)),
        url_(std::move(url)),
        owner_(std::move(owner)) {}

  std::string serverURL_;
  std::string name_;
  std::string url_;
  std::unique_ptr<PostgresConnection> owner_;
};

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testServerURL().empty()) GTEST_SKIP() << kNoTestServer;
    std::string error;
    database_ = TestDatabase::make(&error);
    ASSERT_NE(database_, nullptr) << error;
  }

  // A new connection to this test's database.
  std::unique_ptr<PostgresConnection> connect() {
    auto connection = PostgresConnection::open(url());
    EXPECT_TRUE(connection.ok()) << connection.message();
    return connection.ok() ? std::move(*connection) : nullptr;
  }

  // The connection settings of this test's database, password included.
  const std::string& url() const { return database_->url(); }
  // The server's test role on its own database, as the test command gave it.
  const std::string& serverURL() const { return database_->serverURL(); }

 private:
  std::unique_ptr<TestDatabase> database_;
};

}  // namespace sorrel::testing
