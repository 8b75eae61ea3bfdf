/*
 * Wraps SQLite connections and statements so that destructors release the handles and most
 * failures come back as Status or Result. A caller opens a Database, prepares a Statement, then
 * binds, steps, reads columns and resets before running it again. step returns the raw SQLite
 * code, so its caller must check it.
 */
#include "store/sqlite.h"

namespace sorrel {

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalizing null does nothing, so an empty or moved-from target works too.
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away after this
  // call.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) {
    return fail("cannot store a text of " + std::to_string(text.size()) +
                " bytes: " + sqlite3_errstr(rc));
  }
  return Status::OK();
}

Status Statement::bindInt64(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
  return Status::OK();
}

int Statement::step() { return sqlite3_step(stmt_); }

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the old values bound.
  sqlite3_clear_bindings(stmt_);
}

// The view points into SQLite's memory and ends with the next step or reset; NULL reads as empty.
std::string_view Statement::columnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

int64_t Statement::columnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::columnIsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open can still leave a handle to close, after its message is copied.
    sqlite3_close(db);
    return fail("open database " + path + ": " + message);
  }
  // Codes now carry detail in the high bits: 517 & 0xff gives 5, SQLITE_BUSY.
  sqlite3_extended_result_codes(db, 1);
  // Wait for other processes' locks from the first statement on: switching a
  // new database to WAL takes a lock too, and servers often start together.
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Database>(new Database(db));
}

// With statements still unfinalized, close_v2 delays the real close until the last is finalized.
Database::~Database() { sqlite3_close_v2(db_); }

Status Database::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : lastError();
    sqlite3_free(err);
    return fail(message);
  }
  return Status::OK();
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(lastError());
  }
  return Statement(stmt);
}

std::string Database::lastError() const { return sqlite3_errmsg(db_); }

}  // namespace sorrel
