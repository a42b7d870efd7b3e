#include "base/sys.h"

#include <cstring>

#include <fmt/format.h>

namespace keyferry {

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  std::string s = d != nullptr ? d : fmt::format("errno {}", err);
  // Lower the first letter unless it starts an acronym.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

}  // namespace keyferry
