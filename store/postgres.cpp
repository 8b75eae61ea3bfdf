#include "store/postgres.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>

#include "store/connection_url.h"

namespace sorrel {

namespace {

constexpr char kConnectionLost[] = "08006";

// libpq's messages span lines (a primary line, then hints indented by a tab)
// and end with a newline; an error here is one line.
std::string oneLine(std::string_view message) {
  std::string out;
  size_t start = 0;
  while (start <= message.size()) {
    size_t end = std::min(message.find('\n', start), message.size());
    std::string_view line = message.substr(start, end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      for (char c : line) {
        // "FATAL:  password ..." reads better with one blank.
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c == '\t' ? ' ' : c;
      }
    }
    start = end + 1;
  }
  return out;
}

// libpq may quote parts of the connection text in its messages (a malformed
// URI's token, a bad value); the password from the environment is scrubbed
// too, though libpq is not known to echo it.
std::string cleaned(std::string_view message, std::string_view conninfo) {
  std::string text = withoutSecrets(oneLine(message), conninfo);
  if (const char* password = std::getenv("PGPASSWORD"); password != nullptr && *password != 0) {
    text = withoutSecrets(text, std::string("password='") + password + "'");
  }
  return text;
}

void ignoreNotice(void*, const char*) {}

// A value for a key=value string: single-quoted, with backslashes before
// quotes and backslashes.
std::string quotedSetting(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

PostgresResult& PostgresResult::operator=(PostgresResult&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

PostgresResult::~PostgresResult() { PQclear(result_); }

int PostgresResult::rows() const { return result_ == nullptr ? 0 : PQntuples(result_); }

int PostgresResult::columns() const { return result_ == nullptr ? 0 : PQnfields(result_); }

std::string_view PostgresResult::text(int row, int column) const {
  return {PQgetvalue(result_, row, column), static_cast<size_t>(PQgetlength(result_, row, column))};
}

bool PostgresResult::isNull(int row, int column) const {
  return PQgetisnull(result_, row, column) == 1;
}

int64_t PostgresResult::number(int row, int column) const {
  std::string_view digits = text(row, column);
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

int64_t PostgresResult::changedRows() const {
  const char* count = result_ == nullptr ? "" : PQcmdTuples(result_);
  return std::strtoll(count, nullptr, 10);
}

Result<std::unique_ptr<PostgresConnection>> PostgresConnection::open(const std::string& conninfo) {
  // Later settings win over earlier ones: the text's own connect_timeout
  // replaces the default, and nothing replaces the encoding this program
  // reads and writes.
  const char* const keys[] = {"connect_timeout", "dbname", "client_encoding",
                              "fallback_application_name", nullptr};
  const char* const values[] = {"10", conninfo.c_str(), "UTF8", "sorrel", nullptr};
  pg_conn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) return fail("cannot connect to the database: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = cleaned(PQerrorMessage(conn), conninfo);
    PQfinish(conn);
    return fail(message);
  }
  // libpq prints the server's notices ("relation already exists, skipping")
  // on standard error; they are not errors, and nothing else may write there
  // unasked.
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  return std::unique_ptr<PostgresConnection>(new PostgresConnection(conn, conninfo));
}

PostgresConnection::PostgresConnection(pg_conn* conn, std::string conninfo)
    : conn_(conn), conninfo_(std::move(conninfo)) {}

PostgresConnection::~PostgresConnection() { PQfinish(conn_); }

int PostgresConnection::backendPid() const { return PQbackendPID(conn_); }

Status PostgresConnection::ready() {
  if (PQstatus(conn_) == CONNECTION_OK && !lostInTransaction_) return Status::OK();
  if (inTransaction_) {
    lastState_ = kConnectionLost;
    return fail("database connection lost: the transaction was undone");
  }
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) {
    lastState_ = kConnectionLost;
    return fail("database connection lost, reconnecting failed: " +
                cleaned(PQerrorMessage(conn_), conninfo_));
  }
  ++sessions_;
  prepared_.clear();
  return Status::OK();
}

Status PostgresConnection::failure(pg_result* result, std::string_view doing) {
  const char* state = result == nullptr ? nullptr : PQresultErrorField(result, PG_DIAG_SQLSTATE);
  lastState_ = state == nullptr ? "" : state;
  const char* primary =
      result == nullptr ? nullptr : PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = primary != nullptr ? primary : PQerrorMessage(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) {
    if (inTransaction_) lostInTransaction_ = true;
    // One code for every way of losing the connection (the server's own,
    // 57P01 and the like, arrives only sometimes before the socket closes).
    lastState_ = kConnectionLost;
    return fail("database connection lost: " + cleaned(message, conninfo_));
  }
  if (message.empty()) message = "failed";
  return fail(std::string(doing) + cleaned(message, conninfo_));
}

Result<PostgresResult> PostgresConnection::query(const std::string& sql,
                                                 const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    if (value.find('\0') != std::string::npos) {
      return fail("cannot store a text holding a NUL character in PostgreSQL");
    }
  }
  Status s = ready();
  if (!s.ok()) return s;
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    std::string name = "sorrel_" + std::to_string(prepared_.size() + 1);
    pg_result* made = PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
    PostgresResult owner(made);
    if (PQresultStatus(made) != PGRES_COMMAND_OK) return failure(made, "");
    it = prepared_.emplace(sql, std::move(name)).first;
  }
  std::vector<const char*> pointers;
  pointers.reserve(values.size());
  for (const std::string& value : values) pointers.push_back(value.c_str());
  pg_result* result = PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(pointers.size()),
                                     pointers.data(), nullptr, nullptr, 0);
  PostgresResult owner(result);
  ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure(result, "");
  lastState_.clear();
  return owner;
}

Status PostgresConnection::exec(const std::string& sql) {
  Status s = ready();
  if (!s.ok()) return s;
  pg_result* result = PQexec(conn_, sql.c_str());
  PostgresResult keep(result);
  ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure(result, "");
  lastState_.clear();
  return Status::OK();
}

Status PostgresConnection::begin() {
  Status s = exec("BEGIN");
  if (!s.ok() && lastState_ == kConnectionLost && PQstatus(conn_) != CONNECTION_OK) {
    // Lost while idle (a server restart): nothing was begun, so beginning
    // once more on a new connection is safe.
    s = exec("BEGIN");
  }
  if (s.ok()) inTransaction_ = true;
  return s;
}

Status PostgresConnection::commit() {
  if (lostInTransaction_) {
    inTransaction_ = lostInTransaction_ = false;
    lastState_ = kConnectionLost;
    return fail("database connection lost: the transaction was undone");
  }
  Status s = ready();
  if (!s.ok()) {
    inTransaction_ = false;
    return s;
  }
  pg_result* result = PQexec(conn_, "COMMIT");
  PostgresResult keep(result);
  inTransaction_ = false;
  if (PQresultStatus(result) != PGRES_COMMAND_OK) {
    // A connection lost during COMMIT leaves unknown whether it took effect;
    // the journal tells, once connected again.
    return failure(result, "commit: ");
  }
  // The server answers COMMIT of a transaction that an error ended with
  // ROLLBACK.
  if (std::string_view(PQcmdStatus(result)) == "ROLLBACK") {
    lastState_ = "25P02";
    return fail("commit: the transaction was undone after an earlier error");
  }
  lastState_.clear();
  return Status::OK();
}

Status PostgresConnection::rollback() {
  bool lost = lostInTransaction_ || PQstatus(conn_) != CONNECTION_OK;
  inTransaction_ = lostInTransaction_ = false;
  if (lost) return Status::OK();
  pg_result* result = PQexec(conn_, "ROLLBACK");
  PostgresResult keep(result);
  if (PQresultStatus(result) != PGRES_COMMAND_OK) {
    // A connection lost now has undone the transaction all the same.
    if (PQstatus(conn_) != CONNECTION_OK) return Status::OK();
    return failure(result, "rollback: ");
  }
  lastState_.clear();
  return Status::OK();
}

Result<PostgresTransaction> PostgresTransaction::begin(PostgresConnection& connection) {
  Status s = connection.begin();
  if (!s.ok()) return s;
  return PostgresTransaction(connection);
}

PostgresTransaction::~PostgresTransaction() {
  if (connection_ != nullptr && connection_->inTransaction()) (void)connection_->rollback();
}

Status PostgresTransaction::commit() {
  PostgresConnection* connection = connection_;
  connection_ = nullptr;
  if (connection == nullptr) return fail("commit: the transaction has ended");
  return connection->commit();
}

Result<std::string> withSettings(const std::string& conninfo,
                                 const std::vector<std::pair<std::string, std::string>>& settings) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    std::string message = error != nullptr ? cleaned(error, conninfo) : "out of memory";
    PQfreemem(error);
    return fail("cannot read the connection settings: " + message);
  }
  std::vector<std::pair<std::string, std::string>> all;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr) all.emplace_back(option->keyword, option->val);
  }
  PQconninfoFree(options);
  for (const auto& [key, value] : settings) {
    bool replaced = false;
    for (auto& [existing, old] : all) {
      if (existing == key) old = value, replaced = true;
    }
    if (!replaced) all.emplace_back(key, value);
  }
  std::string text;
  for (const auto& [key, value] : all) {
    if (!text.empty()) text += ' ';
    text += key + "=" + quotedSetting(value);
  }
  return text;
}

}  // namespace sorrel
