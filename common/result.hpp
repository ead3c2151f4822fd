#pragma once
// Result<T, E>: the value of a fallible operation or its error. Errors carry a
// message built with context; broken internal invariants are not errors of this
// kind but InternalError exceptions (see internal_error.hpp).
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/internal_error.hpp"

namespace quellon {

// Which family of failure an Error is; the binding layer maps each kind to a
// built-in Python exception.
enum class ErrorKind {
  Value,           // bad argument value or failed operation on values
  Runtime,         // refusal with a fixed text, solver/mesher/builder failure
  Key,             // missing key, group or layer name
  Index,           // index out of range
  Type,            // argument of the wrong type
  Os,              // file error; os_errno holds the errno value
  NotImplemented,  // case not available yet
  Memory,          // a run refused (or an allocation failed) for want of memory
};

// A failure with its message. `os_errno` is meaningful for ErrorKind::Os only; an Os
// error with an empty message is one the system reported, and reads as the system's
// description followed by " (os error N)".
struct Error {
  ErrorKind kind = ErrorKind::Runtime;
  std::string message;
  int os_errno = 0;

  static Error value(std::string msg) { return {ErrorKind::Value, std::move(msg), 0}; }
  static Error runtime(std::string msg) { return {ErrorKind::Runtime, std::move(msg), 0}; }
  static Error key(std::string msg) { return {ErrorKind::Key, std::move(msg), 0}; }
  static Error index(std::string msg) { return {ErrorKind::Index, std::move(msg), 0}; }
  static Error type(std::string msg) { return {ErrorKind::Type, std::move(msg), 0}; }
  static Error os(int err, std::string msg) { return {ErrorKind::Os, std::move(msg), err}; }
  static Error not_implemented(std::string msg) {
    return {ErrorKind::NotImplemented, std::move(msg), 0};
  }
  static Error memory(std::string msg) { return {ErrorKind::Memory, std::move(msg), 0}; }

  // The same error with "prefix" put before its message ("loft: " + message).
  Error with_context(std::string_view prefix) const& {
    Error e = *this;
    e.message.insert(0, prefix);
    return e;
  }
  Error with_context(std::string_view prefix) && {
    message.insert(0, prefix);
    return std::move(*this);
  }
};

// Tag type so that Result<T, E> can be built from an error unambiguously even when
// T and E are convertible to each other.
template <class E>
struct Failure {
  E error;
};
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check_value();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check_value();
    return std::get<0>(v_);
  }
  T&& value() && {
    check_value();
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    if (ok()) internal_error("Result::error() called on a value");
    return std::get<1>(v_);
  }
  E&& error() && {
    if (ok()) internal_error("Result::error() called on a value");
    return std::get<1>(std::move(v_));
  }

 private:
  void check_value() const {
    if (!ok()) internal_error("Result::value() called on an error");
  }
  std::variant<T, E> v_;
};

// Result of an operation with no value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> f) : err_(E(std::move(f.error))), has_err_(true) {}

  bool ok() const { return !has_err_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    if (ok()) internal_error("Result::error() called on a value");
    return err_;
  }
  E&& error() && {
    if (ok()) internal_error("Result::error() called on a value");
    return std::move(err_);
  }

 private:
  E err_{};
  bool has_err_ = false;
};

using Status = Result<void, Error>;

}  // namespace quellon

// Propagate the error of a Result-returning expression; evaluates to nothing.
#define QUELLON_TRY_STATUS(expr)                                 \
  do {                                                           \
    auto&& quellon_try_r_ = (expr);                              \
    if (!quellon_try_r_.ok())                                    \
      return ::quellon::fail(std::move(quellon_try_r_).error()); \
  } while (0)

// Binds the value of a Result-returning expression to `var`, or returns its error
// from the enclosing function.
#define QUELLON_TRY(var, expr)                                     \
  auto var##_result_ = (expr);                                     \
  if (!var##_result_.ok())                                         \
    return ::quellon::fail(std::move(var##_result_).error());      \
  auto var = std::move(var##_result_).value()
