#pragma once
// Failures are values: operations that can fail return an Error (or a Result)
// instead of throwing across module, thread or socket boundaries.
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace hp {

class Error {
 public:
  Error() = default;  // success
  explicit Error(std::string message) : message_(std::make_unique<std::string>(std::move(message))) {}
  Error(const Error& other) : message_(other.message_ ? std::make_unique<std::string>(*other.message_) : nullptr) {}
  Error& operator=(const Error& other) {
    if (this != &other) *this = Error(other);
    return *this;
  }
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  explicit operator bool() const { return message_ != nullptr; }
  const std::string& message() const { return message_ ? *message_ : none(); }

 private:
  static const std::string& none() {
    static const std::string empty;
    return empty;
  }

  // Null on success, which every call passes around: a success is one
  // pointer to move and nothing to free.
  std::unique_ptr<std::string> message_;
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() { return value_; }
  const T& value() const { return value_; }

 private:
  T value_{};
  Error error_;
};

}  // namespace hp

// "%v" of an error prints its message.
template <>
struct fmt::formatter<hp::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const hp::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
