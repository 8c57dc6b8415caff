// Status and Result: errors as values.
//
// A Status is either ok or carries an error text and a code. Codes exist
// only where a caller must tell one failure from another (a row that is not
// there, a duplicate of a unique key, a context that ended); everything else
// is kError. Callers branch on the code, never on the text, which is for
// people. Wrapping an error with a prefix keeps its code, so "migrate: ..."
// still says what the inner error was.
//
// Result<T> holds a value or a failed Status.
//
// Both are plain values: safe to copy and to use from any thread.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace core {

enum class Code {
  kOk,
  kError,
  kNotFound,       // what was asked for does not exist (a single-row query found no row)
  kAlreadyExists,  // a write would duplicate a unique or primary key
  kCanceled,       // the context was cancelled
  kDeadline,       // the context's deadline passed
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Error(std::string message, Code code = Code::kError) {
    if (code == Code::kOk) code = Code::kError;
    return Status(code, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  explicit operator bool() const { return ok(); }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  // "prefix: message", keeping the code. An ok status stays ok.
  Status Wrap(std::string_view prefix) const {
    if (ok()) return *this;
    std::string m(prefix);
    m += ": ";
    m += message_;
    return Status(code_, std::move(m));
  }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

inline Status OkStatus() { return Status(); }
inline Status Errorf(std::string message) { return Status::Error(std::move(message)); }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status status) : v_(std::in_place_index<1>, std::move(status)) {  // NOLINT
    assert(!std::get<1>(v_).ok() && "a Result made from a Status must carry an error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The error; an ok Result gives an ok Status.
  Status status() const { return ok() ? Status() : std::get<1>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace core
