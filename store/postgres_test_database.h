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

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("SORREL_TEST_DATABASE_URL");
    if (server == nullptr || *server == 0) {
      GTEST_SKIP() << "no PostgreSQL server: SORREL_TEST_DATABASE_URL is unset (run the tests "
                      "with tests/pg/pg_server.sh run, as ./dev.sh test does)";
    }
    serverURL_ = server;
    static std::atomic<int> counter{0};
    name_ = "sorrel_t_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    auto owner = PostgresConnection::open(serverURL_);
    ASSERT_TRUE(owner.ok()) << owner.message();
    owner_ = std::move(*owner);
    // The test role may create databases; a leftover of a crashed run goes first.
    ASSERT_TRUE(owner_->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").ok());
    Status s = owner_->exec("CREATE DATABASE " + name_);
    ASSERT_TRUE(s.ok()) << s.message();
    auto url = withSettings(serverURL_, {{"dbname", name_}});
    ASSERT_TRUE(url.ok()) << url.message();
    url_ = *url;
  }

  void TearDown() override {
    if (owner_) (void)owner_->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  // A new connection to this test's database.
  std::unique_ptr<PostgresConnection> connect() {
    auto connection = PostgresConnection::open(url_);
    EXPECT_TRUE(connection.ok()) << connection.message();
    return connection.ok() ? std::move(*connection) : nullptr;
  }

  // The connection settings of this test's database, password included.
  const std::string& url() const { return url_; }
  // The server's test role on its own database, as the test command gave it.
  const std::string& serverURL() const { return serverURL_; }

 private:
  std::string serverURL_;
  std::string name_;
  std::string url_;
  std::unique_ptr<PostgresConnection> owner_;
};

}  // namespace sorrel::testing
