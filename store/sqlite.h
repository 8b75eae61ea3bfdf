// A small RAII layer over the SQLite C API. Every statement that carries a
// value binds it as a parameter; table names come only from fixed texts.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "format/result.h"

namespace sorrel {

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds a text to the 1-based parameter `index`. Fails, binding nothing,
  // when SQLite refuses the text (longer than its length limit).
  [[nodiscard]] Status bind(int index, std::string_view text);
  [[nodiscard]] Status bindInt64(int index, int64_t value);
  // Runs one step: SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Makes the statement ready to run again and clears its bindings.
  void reset();
  std::string_view columnText(int column) const;
  int64_t columnInt64(int column) const;
  bool columnIsNull(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Opens the file, creating it when missing.
  static Result<std::unique_ptr<Database>> open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs SQL text without parameters (schema, pragmas, transaction control).
  Status exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  // The error text of the last failed call on this connection.
  std::string lastError() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace sorrel
