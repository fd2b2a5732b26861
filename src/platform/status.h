// The one shape of a fallible operation's outcome: a Status says "done" or
// "failed" with an error number (the classic numbering of ErrorNumber, or
// one of kyt's own codes) and, where the cause is in words (a server's
// message, a rules compiler's), its text. StatusOr<T> holds the value of an
// operation that gives something back, or the Status of its failure. Both
// are [[nodiscard]]: a failure is handled, or dropped on purpose with
// IgnoreError() and a comment that says why it is of no consequence.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kyt {

// kyt's own error numbers, beside the system's.
//
// A failure that its text tells (a server's message, a rules compiler's):
// EIO's classic number, as the server's failed appends have always shown.
inline constexpr int kFailedAsTold = 5;
// A read of a file that is not (or no longer) open.
inline constexpr int kNotOpenError = 103;
// A write that stopped short: the disk is full (ENOSPC's number).
inline constexpr int kDiskFullError = 28;

class [[nodiscard]] Status {
 public:
  // Done.
  Status() = default;
  // Failed with `code` (never 0) and, where the cause is in words, `text`.
  static Status Failure(int code, std::string text = {}) { return Status(code == 0 ? kFailedAsTold : code, std::move(text)); }
  // Failed for the reason `text` gives, with the code kFailedAsTold.
  static Status Told(std::string text) { return Status(kFailedAsTold, std::move(text)); }

  bool ok() const { return code_ == 0; }
  // The error number; 0 when done.
  int code() const { return code_; }
  // The cause in words; "" when done or when the number says it all.
  const std::string& text() const { return text_; }

  // Drops a failure on purpose. REQUIRES: a comment at the call that says
  // why the failure is of no consequence there.
  void IgnoreError() const {}

 private:
  Status(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code_ = 0;
  std::string text_;
};

template <typename T>
class [[nodiscard]] StatusOr {
 public:
  // Done, with `value`.
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // Failed. REQUIRES: !status.ok().
  StatusOr(Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    if (status_.ok()) status_ = Status::Failure(kFailedAsTold);
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  // The error number; 0 when done.
  int code() const { return status_.code(); }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // The value, or `fallback` after a failure.
  T value_or(T fallback) && { return ok() ? std::move(*value_) : std::move(fallback); }
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  void IgnoreError() const {}

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace kyt
