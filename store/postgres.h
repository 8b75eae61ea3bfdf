// A small RAII layer over libpq, the PostgreSQL client library. Every value a
// statement carries is bound as a parameter; table names come only from fixed
// texts. Errors are Status values whose texts never hold a password.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/result.h"

// libpq's handle types, declared as libpq-fe.h declares them, so that users of
// this header need not see libpq.
struct pg_conn;
struct pg_result;

namespace sorrel {

// The rows a statement answered, as text. Empty for a statement without rows.
class PostgresResult {
 public:
  PostgresResult() = default;
  explicit PostgresResult(pg_result* result) : result_(result) {}
  PostgresResult(PostgresResult&& other) noexcept : result_(other.result_) {
    other.result_ = nullptr;
  }
  PostgresResult& operator=(PostgresResult&& other) noexcept;
  PostgresResult(const PostgresResult&) = delete;
  PostgresResult& operator=(const PostgresResult&) = delete;
  ~PostgresResult();

  int rows() const;
  int columns() const;
  // The value's text; empty for NULL (see isNull). Valid while this result lives.
  std::string_view text(int row, int column) const;
  bool isNull(int row, int column) const;
  // The value read as a whole number; 0 for NULL or a value that is not one.
  int64_t number(int row, int column) const;
  // The number of rows an INSERT, UPDATE or DELETE changed.
  int64_t changedRows() const;
  pg_result* handle() const { return result_; }

 private:
  pg_result* result_ = nullptr;
};

// One statement of a pipeline: its SQL text and the values bound to $1, $2, ...
struct PostgresStatement {
  std::string sql;
  std::vector<std::string> values;
};

// One connection to a PostgreSQL server, used from one thread at a time.
//
// A lost connection (the server restarted, the network dropped) fails the
// statement that meets it; the next statement made outside a transaction
// connects again. A transaction the connection was lost in is gone: every
// statement fails until rollback() is called, which then succeeds.
class PostgresConnection {
 public:
  // Connects with a libpq URI or key=value string. Settings missing from it
  // come from where libpq takes them (environment, password and service
  // files). Waits at most 10 seconds for the server unless the text sets
  // connect_timeout. The error text names no password.
  static Result<std::unique_ptr<PostgresConnection>> open(const std::string& conninfo);
  ~PostgresConnection();
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  // Runs one statement with the values bound to $1, $2, ... as text (the
  // server reads each as the type its place needs). The statement is
  // prepared once per connection and reused. A value holding a NUL character
  // is refused: PostgreSQL text cannot hold one.
  Result<PostgresResult> query(const std::string& sql, const std::vector<std::string>& values = {});
  // Runs SQL text without values, possibly several statements (the schema,
  // session settings). Nothing is prepared.
  Status exec(const std::string& sql);

  // Sends the statements at once and then reads their answers: one round
  // trip for all of them instead of one each. They run in order; once one
  // fails, the rest are skipped and its failure is returned. `results` gets
  // one result per statement that ran. Statements are prepared as query()
  // prepares them.
  Status pipeline(const std::vector<PostgresStatement>& statements,
                  std::vector<PostgresResult>* results);
  // BEGIN (followed by `mode`, e.g. "ISOLATION LEVEL REPEATABLE READ") and
  // then the statements, in one round trip; `results` holds those of the
  // statements. When a statement fails, the transaction stays open for
  // rollback(). Begun again once on a connection lost while idle, as begin().
  Status beginWith(std::string_view mode, const std::vector<PostgresStatement>& then,
                   std::vector<PostgresResult>* results);
  // The statements and then COMMIT, in one round trip. When a statement
  // fails, the transaction is undone and the failure returned.
  Status commitAfter(const std::vector<PostgresStatement>& before,
                     std::vector<PostgresResult>* results);

  Status begin();
  Status commit();
  // Ends the transaction, undoing it; succeeds on a lost connection, where
  // the server has undone it already.
  Status rollback();
  bool inTransaction() const { return inTransaction_; }

  // The SQLSTATE code of the last failed statement ("55P03": a lock wait
  // timed out, "40P01": deadlock, "08006": the connection was lost, whatever
  // the server said before it closed), or "" after a success or when the
  // server sent none.
  const std::string& lastState() const { return lastState_; }
  // Counts the connections made, 1 after open. When it grows, everything
  // bound to the server's session is gone: prepared statements (made again
  // by query), LISTEN, session settings and locks.
  int64_t sessions() const { return sessions_; }
  // The server process serving this session (pg_backend_pid()).
  int backendPid() const;
  pg_conn* handle() const { return conn_; }

 private:
  PostgresConnection(pg_conn* conn, std::string conninfo);
  // Makes sure a connection is there: reconnects when it was lost and no
  // transaction was open on it.
  Status ready();
  // A failure of the last command on the connection, with libpq's message
  // cleaned of secrets and folded to one line.
  Status failure(pg_result* result, std::string_view doing);
  // The name of the prepared statement for `sql`, made when missing.
  Result<std::string> preparedName(const std::string& sql);
  // What COMMIT answered: OK, or why the transaction did not commit.
  Status committed(pg_result* result);

  pg_conn* conn_;
  std::string conninfo_;
  bool inTransaction_ = false;
  // A transaction was open when the connection was lost.
  bool lostInTransaction_ = false;
  std::string lastState_;
  int64_t sessions_ = 1;
  // Prepared statements of this session, by their SQL text.
  std::map<std::string, std::string, std::less<>> prepared_;
};

// A transaction that is undone unless committed.
class PostgresTransaction {
 public:
  static Result<PostgresTransaction> begin(PostgresConnection& connection);
  PostgresTransaction(PostgresTransaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  PostgresTransaction& operator=(PostgresTransaction&&) = delete;
  ~PostgresTransaction();

  Status commit();

 private:
  explicit PostgresTransaction(PostgresConnection& connection) : connection_(&connection) {}
  PostgresConnection* connection_;
};

// Builds connection settings from a libpq URI or key=value string with some
// settings replaced or added (a test opens a database of its own this way).
// Fails, naming no password, when libpq cannot read the text.
Result<std::string> withSettings(const std::string& conninfo,
                                 const std::vector<std::pair<std::string, std::string>>& settings);

}  // namespace sorrel
