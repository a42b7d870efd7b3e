// Small helpers over the operating system's interfaces.
#pragma once

#include <unistd.h>

#include <cstddef>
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

// Opens the file for reading: "open <path>: <reason>" on failure, with the
// kind of the errno value (a missing file is not found).
Result<int> OpenRead(const std::string& path);
// Reads what is left of the descriptor: "read <path>: <reason>" on failure.
Result<std::string> ReadAll(int fd, const std::string& path);
// The whole content of the file: OpenRead, then ReadAll.
Result<std::string> ReadFile(const std::string& path);

// How many processors this process may run on: its CPU affinity (taskset,
// systemd's CPUAffinity=, a cpuset), not every processor the machine has;
// at least 1.
size_t UsableProcessors();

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
