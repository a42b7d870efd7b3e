// Small helpers over the operating system's interfaces.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace keyferry {

// The system's text for an errno value, in the lower-case style of our
// messages ("no such file or directory").
std::string ErrnoText(int err);

// "op path: reason", as file operations report their failures.
Error SysError(std::string_view op, std::string_view path, int err);

// Owns a file descriptor and closes it on every way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace keyferry
