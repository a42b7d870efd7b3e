#include "base/sys.h"

#include <fmt/format.h>

#include <cstring>

#include "base/text.h"

namespace keyferry {

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  return LowerFirst(d != nullptr ? d : fmt::format("errno {}", err));
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), KindFromErrno(err));
}

}  // namespace keyferry
