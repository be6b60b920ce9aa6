// Errors are values: an Error is either empty (success) or carries the
// message that the caller reports.
#pragma once

#include <string>
#include <utility>

namespace holvo::util {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& Message() const { return message_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  bool set_ = false;
};

// A value or an error. When err is set, value holds whatever partial result
// the operation had (often nothing).
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace holvo::util
