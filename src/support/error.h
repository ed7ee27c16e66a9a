// Failures as values. An Error is either empty (no failure) or a message with
// an optional wrapped cause; it renders as "context: cause" all the way down.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ryn::support {

class Error {
 public:
  Error() = default;

  // A new failure with the given text.
  static Error New(std::string message);
  // A failure "context: cause". Wrapping an empty cause gives an empty error.
  static Error Wrap(std::string context, Error cause);
  // A failure "cause: detail", the cause's text first (a sentinel followed by
  // what it is about). Wrapping an empty cause gives an empty error.
  static Error WrapAfter(Error cause, std::string detail);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, context first: "outer: inner".
  std::string Text() const;
  // The text of this layer alone, without the cause (the detail of WrapAfter).
  const std::string& Message() const;
  // The wrapped cause, or an empty error.
  Error Cause() const;
  // True when this error or any cause it wraps is `target` (same instance).
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    bool cause_first = false;  // "cause: message" instead of "message: cause"
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or a failure.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : value_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(value_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(value_); }
  const T& value() const { return std::get<T>(value_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<Error>(value_); }

 private:
  std::variant<T, Error> value_;
};

}  // namespace ryn::support
