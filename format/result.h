// Errors are values: every operation that can fail returns a Status or a Result<T>
// holding either its value or a message text. Nothing throws across modules.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sorrel {

// The message of a failed operation, as the client will read it.
struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

// Success, or an error text.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e.message)) {}  // NOLINT: implicit by design
  static Status OK() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  const std::string& message() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

// A value of type T, or an error text.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error e) : data_(std::move(e)) {}         // NOLINT: implicit by design
  Result(Status s) : data_(Error{s.message()}) {}  // NOLINT: only for failed statuses

  bool ok() const { return std::holds_alternative<T>(data_); }
  T& value() { return std::get<T>(data_); }
  const T& value() const { return std::get<T>(data_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const std::string& message() const { return std::get<Error>(data_).message; }
  Status status() const { return ok() ? Status() : Status(std::get<Error>(data_)); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace sorrel
