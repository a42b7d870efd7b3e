// Error values: a message, an optional wrapped cause and a kind.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace keyferry {

// What kind of failure an error is, after the canonical status codes of
// gRPC and abseil. Code that decides what to do next (fail over, retry,
// count, refuse) reads the kind, never the message. The kind is set where
// the error is born; Wrap keeps the kind of its cause.
enum class ErrorKind {
  kUnknown,             // not classified
  kCancelled,           // the operation's token was cancelled
  kDeadlineExceeded,    // a time limit or the token's deadline passed
  kInvalidArgument,     // bad input: configuration, a name, an address, a key
  kNotFound,            // something looked up does not exist
  kPermissionDenied,    // the caller may not do this (a file's mode, a refusal)
  kResourceExhausted,   // out of descriptors, memory, space, or a size limit
  kFailedPrecondition,  // the data is not in a state the operation needs
  kOutOfRange,          // past the valid range: a revision already compacted away
  kUnauthenticated,     // a signature or a credential did not verify
  kUnavailable,         // a peer could not be reached or gave no usable answer
  kDataLoss,            // a peer's bytes are not a valid message
  kUnimplemented,       // asked for something this build does not do
  kInternal,            // a library or the system failed in an unexpected way
};

// The lower-case name of a kind ("deadline_exceeded").
std::string_view KindName(ErrorKind kind);

// The kind of an errno value: ETIMEDOUT a deadline, ECONNREFUSED and its
// kin unavailable, EACCES permission denied, ENOSPC resource exhausted, ...
ErrorKind KindFromErrno(int err);

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown)
      : message_(std::move(message)), kind_(kind) {}

  // "prefix: cause", with the cause kept reachable and its kind.
  static Error Wrap(std::string_view prefix, const Error& cause);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kUnknown) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...), kind);
}

inline std::unexpected<Error> WrapFail(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}

inline Status Ok() { return {}; }

}  // namespace keyferry

template <>
struct fmt::formatter<keyferry::Error> : fmt::formatter<std::string_view> {
  auto format(const keyferry::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
