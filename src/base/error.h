// Error values: a message, an optional wrapped cause and a kind.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace keyferry {

enum class ErrorKind {
  kGeneric,
  kCancelled,
  kDeadlineExceeded,
  kNotFound,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  // "prefix: cause", with the cause kept reachable.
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

inline std::unexpected<Error> Fail(std::string message,
                                   ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...));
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
