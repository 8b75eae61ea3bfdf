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

// Connects; the connection has its settings made, or the failure is in it.
pg_conn* connect(const std::string& conninfo) {
  // Later settings win over earlier ones: the text's own connect_timeout
  // replaces the default, and nothing replaces the encoding this program
  // reads and writes.
  const char* const keys[] = {"connect_timeout", "dbname", "client_encoding",
                              "fallback_application_name", nullptr};
  const char* const values[] = {"10", conninfo.c_str(), "UTF8", "sorrel", nullptr};
  pg_conn* conn = PQconnectdbParams(keys, values, 1);
  // libpq prints the server's notices ("relation already exists, skipping")
  // on standard error; they are not errors, and nothing else may write there
  // unasked.
  if (conn != nullptr) PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  return conn;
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
  pg_conn* conn = connect(conninfo);
  if (conn == nullptr) return fail("cannot connect to the database: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = cleaned(PQerrorMessage(conn), conninfo);
    PQfinish(conn);
    return fail(message);
  }
  return std::unique_ptr<PostgresConnection>(new PostgresConnection(conn, conninfo));
}

PostgresConnection::PostgresConnection(pg_conn* conn, std::string conninfo)
    : conn_(conn), conninfo_(std::move(conninfo)) {}

PostgresConnection::~PostgresConnection() { PQfinish(conn_); }

int PostgresConnection::backendPid() const { return PQbackendPID(conn_); }

Status PostgresConnection::ready() {
  // A pipeline left unfinished by a failure counts as a lost connection.
  if (PQstatus(conn_) == CONNECTION_OK && !lostInTransaction_ &&
      PQpipelineStatus(conn_) == PQ_PIPELINE_OFF) {
    return Status::OK();
  }
  if (inTransaction_) {
    lastState_ = kConnectionLost;
    return fail("database connection lost: the transaction was undone");
  }
  // A new connection rather than PQreset: nothing of the lost one (a
  // pipeline cut short among them) is carried over.
  pg_conn* fresh = connect(conninfo_);
  if (fresh == nullptr) {
    lastState_ = kConnectionLost;
    return fail("database connection lost, reconnecting failed: out of memory");
  }
  PQfinish(conn_);
  conn_ = fresh;
  if (PQstatus(conn_) != CONNECTION_OK) {
    lastState_ = kConnectionLost;
    return fail("database connection lost, reconnecting failed: " +
                cleaned(PQerrorMessage(conn_), conninfo_));
  }
  ++sessions_;
  // A new session holds no transaction, lost or not.
  lostInTransaction_ = false;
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

Result<std::string> PostgresConnection::preparedName(const std::string& sql) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    std::string name = "sorrel_" + std::to_string(prepared_.size() + 1);
    pg_result* made = PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
    PostgresResult owner(made);
    if (PQresultStatus(made) != PGRES_COMMAND_OK) return failure(made, "");
    it = prepared_.emplace(sql, std::move(name)).first;
  }
  return it->second;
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
  auto name = preparedName(sql);
  if (!name.ok()) return name.status();
  std::vector<const char*> pointers;
  pointers.reserve(values.size());
  for (const std::string& value : values) pointers.push_back(value.c_str());
  pg_result* result = PQexecPrepared(conn_, name->c_str(), static_cast<int>(pointers.size()),
                                     pointers.data(), nullptr, nullptr, 0);
  PostgresResult owner(result);
  ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure(result, "");
  lastState_.clear();
  return owner;
}

Status PostgresConnection::pipeline(const std::vector<PostgresStatement>& statements,
                                    std::vector<PostgresResult>* results) {
  results->clear();
  for (const PostgresStatement& statement : statements) {
    for (const std::string& value : statement.values) {
      if (value.find('\0') != std::string::npos) {
        return fail("cannot store a text holding a NUL character in PostgreSQL");
      }
    }
  }
  Status s = ready();
  if (!s.ok()) return s;
  // Statements new to this session are prepared first, each in a round trip
  // of its own; that happens once per session.
  std::vector<std::string> names;
  names.reserve(statements.size());
  for (const PostgresStatement& statement : statements) {
    auto name = preparedName(statement.sql);
    if (!name.ok()) return name.status();
    names.push_back(std::move(*name));
  }
  if (PQenterPipelineMode(conn_) != 1) return failure(nullptr, "");
  bool sent = true;
  std::vector<const char*> pointers;
  for (size_t i = 0; i < statements.size() && sent; ++i) {
    pointers.clear();
    for (const std::string& value : statements[i].values) pointers.push_back(value.c_str());
    sent = PQsendQueryPrepared(conn_, names[i].c_str(), static_cast<int>(pointers.size()),
                               pointers.data(), nullptr, nullptr, 0) == 1;
  }
  // What was sent runs and answers even when a later statement could not be
  // sent: the answers are read all the same, so the results tell what ran.
  // The first failure is read once every answer is in: a server ending the
  // session sends its error before closing, and only then is the
  // connection seen lost.
  PostgresResult failed;
  bool failedHere = false;
  if (PQstatus(conn_) == CONNECTION_OK && PQpipelineSync(conn_) == 1) {
    // Each statement's answer is followed by a null result; the sync's answer
    // ends the pipeline. Statements after a failed one answer "aborted".
    bool lastWasNull = false;
    for (;;) {
      pg_result* result = PQgetResult(conn_);
      if (result == nullptr) {
        // Two in a row: nothing more will come (the connection is gone).
        if (lastWasNull || PQstatus(conn_) != CONNECTION_OK) break;
        lastWasNull = true;
        continue;
      }
      lastWasNull = false;
      PostgresResult owner(result);
      ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_PIPELINE_SYNC) break;
      if (status == PGRES_PIPELINE_ABORTED) continue;
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        if (!failedHere) results->push_back(std::move(owner));
      } else if (!failedHere) {
        failed = std::move(owner);
        failedHere = true;
      }
    }
  } else {
    failedHere = true;
  }
  Status first = failedHere || !sent ? failure(failed.handle(), "") : Status::OK();
  // On a lost connection the pipeline cannot be left; the connection is
  // made anew by the next statement.
  if (PQstatus(conn_) == CONNECTION_OK && PQexitPipelineMode(conn_) != 1 && first.ok()) {
    first = failure(nullptr, "");
  }
  if (first.ok()) lastState_.clear();
  return first;
}

Status PostgresConnection::beginWith(std::string_view mode,
                                     const std::vector<PostgresStatement>& then,
                                     std::vector<PostgresResult>* results) {
  std::vector<PostgresStatement> all;
  all.reserve(then.size() + 1);
  all.push_back({mode.empty() ? "BEGIN" : "BEGIN " + std::string(mode), {}});
  all.insert(all.end(), then.begin(), then.end());
  Status s = pipeline(all, results);
  if (!s.ok() && results->empty() && lastState_ == kConnectionLost &&
      PQstatus(conn_) != CONNECTION_OK) {
    // Lost while idle (a server restart): nothing was begun, so beginning
    // once more on a new connection is safe.
    s = pipeline(all, results);
  }
  if (!results->empty()) {
    inTransaction_ = true;
    // The connection was lost after BEGIN: the transaction is gone.
    if (PQstatus(conn_) != CONNECTION_OK) lostInTransaction_ = true;
    results->erase(results->begin());
  }
  return s;
}

Status PostgresConnection::commitAfter(const std::vector<PostgresStatement>& before,
                                       std::vector<PostgresResult>* results) {
  if (lostInTransaction_) {
    inTransaction_ = lostInTransaction_ = false;
    lastState_ = kConnectionLost;
    return fail("database connection lost: the transaction was undone");
  }
  std::vector<PostgresStatement> all = before;
  all.push_back({"COMMIT", {}});
  Status s = pipeline(all, results);
  if (results->size() < all.size()) {
    if (results->size() < before.size()) {
      // A statement before COMMIT failed: COMMIT did not run.
      std::string state = lastState_;
      (void)rollback();
      lastState_ = state;
    } else {
      // COMMIT itself failed; a connection lost during it leaves unknown
      // whether it took effect, which the journal tells once connected again.
      inTransaction_ = lostInTransaction_ = false;
      if (!s.ok()) s = fail("commit: " + s.message());
    }
    return s;
  }
  // COMMIT answered: the transaction has ended, whatever happened to the
  // connection after that answer (the next statement connects again).
  inTransaction_ = lostInTransaction_ = false;
  PostgresResult commitResult = std::move(results->back());
  results->pop_back();
  return committed(commitResult.handle());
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
  return committed(result);
}

Status PostgresConnection::committed(pg_result* result) {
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
