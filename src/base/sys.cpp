/*
 * Failed file calls become an Error that names the operation and path and takes its text and kind
 * from errno; a processor count taken from the affinity mask sits beside them.
 */
#include "base/sys.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/text.h"

namespace keyferry {

std::string ErrnoText(int err) {
  // Null for a number the C library does not know; 9999 then reads "errno 9999".
  const char* d = strerrordesc_np(err);
  return LowerFirst(d != nullptr ? d : fmt::format("errno {}", err));
}

size_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // More processors than a cpu_set_t holds, or no answer: the machine's.
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), KindFromErrno(err));
}

// The caller owns the descriptor and must close it. O_CLOEXEC keeps it out of programs started by
// exec.
Result<int> OpenRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", path, errno));
  return fd;
}

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data did; nothing is lost by reading again.
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path, errno));
    }
    // End of file, so an empty file gives an empty string. An error above discards what was read
    // so far.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  const UniqueFd guard(*fd);
  return ReadAll(guard.get(), path);
}

}  // namespace keyferry
